/*
 * Gives the sign-in pages their common frame and maps the core's page values to them. The base
 * class builds a column for a page's widgets with a progress bar at the foot; subclasses fill the
 * column in their constructors. storyboardIdentifier turns a page value into a screen name and
 * makeLoginScreen turns that name into a widget, so a new page needs an entry in both.
 */
#include "phone/hollin/desktop/app/startup/LoginScreen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"
#include "phone/hollin/desktop/app/startup/LoginPages.h"

LoginScreen::LoginScreen(uint32_t page, QWidget *parent) : QWidget(parent), page_(page) {
  setAutoFillBackground(true);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(48, 40, 48, 24);
  column_ = new QVBoxLayout;
  column_->setSpacing(12);
  outer->addLayout(column_);
  // The stretch takes the spare height, keeping the column at the top and the progress bar at the
  // bottom.
  outer->addStretch();
  progress_ = new QProgressBar;
  progress_->setObjectName("progressIndicator");
  progress_->setRange(0, 1);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  progress_->setVisible(false);
  outer->addWidget(progress_);
}

void LoginScreen::startProgress() {
  // An equal minimum and maximum of 0 makes QProgressBar show a moving busy indicator;
  // stopProgress restores 0 to 1, which ends the movement.
  progress_->setRange(0, 0);
  progress_->setVisible(true);
}

void LoginScreen::stopProgress() {
  progress_->setRange(0, 1);
  progress_->setVisible(false);
}

void LoginScreen::sendPastaBack() const {
  // Sends the value this page was built with, which need not be the page the window was last told
  // of.
  PastaPreviousPageCommand(page_).sendAsync(DispatchQos::userInitiated);
}

QLabel *LoginScreen::addTitle(const QString &key) {
  auto *title = new QLabel(l10n::localized(key));
  title->setObjectName("title");
  QFont big = title->font();
  // Scaled from the widget's own font, so a 10 point default gives a 15 point title.
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setBold(true);
  title->setFont(big);
  title->setWordWrap(true);
  column_->addWidget(title);
  return title;
}

void LoginScreen::focus(QWidget *widget) {
  // Null is allowed, and a page in a window not yet visible leaves the focus where it is.
  if (widget && widget->window() && widget->window()->isVisible()) widget->setFocus(Qt::OtherFocusReason);
}

std::optional<QString> storyboardIdentifier(uint32_t page) {
  switch (page) {
    case PastaPage::email: return QStringLiteral("LoginEmailViewController");
    case PastaPage::activationCode: return QStringLiteral("LoginCodeEntryViewController");
    case PastaPage::userDetail: return QStringLiteral("LoginUserEntryViewController");
    case PastaPage::phoneNumber: return QStringLiteral("LoginNumberEntryViewController");
    case PastaPage::orgDetail: return QStringLiteral("LoginOrganisationEntryViewController");
    case PastaPage::invites: return QStringLiteral("LoginInviteViewController");
    // Permissions, the guest warning and the closing pages end here; the window's handlePageUpdate
    // deals with them.
    default: return std::nullopt;
  }
}

// The strings must match those of storyboardIdentifier exactly. The new page has no parent yet, so
// the caller must give it one or delete it.
LoginScreen *makeLoginScreen(const QString &identifier, std::shared_ptr<QZPermissions> permissions) {
  LoginScreen *page = nullptr;
  if (identifier == "LoginEmailViewController") page = new LoginEmailViewController;
  else if (identifier == "LoginCodeEntryViewController") page = new LoginCodeEntryViewController;
  else if (identifier == "LoginUserEntryViewController") page = new LoginUserEntryViewController;
  else if (identifier == "LoginNumberEntryViewController") page = new LoginNumberEntryViewController;
  else if (identifier == "LoginOrganisationEntryViewController") page = new LoginOrganisationEntryViewController;
  else if (identifier == "LoginInviteViewController") page = new LoginInviteViewController;
  else if (identifier == "LoginPermissionsViewController") page = new LoginPermissionsViewController(std::move(permissions));
  if (page) page->setObjectName(identifier);
  return page;
}
