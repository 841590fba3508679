/*
 * Runs the sign-in window: the core's broadcasts decide which page shows, when its input is on and
 * when an error dialog opens. startPastaFlow puts up the first page without a slide; from then on
 * handlePageUpdate picks a slide to a page, the guest warning, a skip past decided permissions, or
 * the main window. Pages are in no layout: transition places the new one beside the window, and
 * finishSlide settles it and drops the old one. currentPastaPage is the page last reported and
 * current_ the page widget, which differ while the guest warning is up.
 */
#include "phone/hollin/desktop/app/startup/LoginViewController.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/startup/SplashGuestWarningViewController.h"

namespace {

// The picture behind the e-mail page: a soft wash of the palette's
// highlight colour at the foot of the window.
class LoginBackground : public QWidget {
 public:
  // Clicks pass through the picture, so it never takes input meant for the window.
  explicit LoginBackground(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    // At a height of 520 the wash starts at 286 and is strongest at 520. Above its start the
    // gradient repeats its first colour, which has alpha 0, so the upper part stays unpainted.
    QLinearGradient wash(0, height() * 0.55, 0, height());
    QColor tint = palette().color(QPalette::Highlight);
    tint.setAlpha(0);
    wash.setColorAt(0, tint);
    tint.setAlpha(90);
    wash.setColorAt(1, tint);
    p.fillRect(rect(), wash);
  }
};

std::string pageName(uint32_t page) { return PastaPage::description(page); }

// The name is for the log; title, text and button are keys that handleError and showErrorDialog
// turn into localized words.
struct ErrorRow {
  const char *name, *title, *text, *button;
};
// By provisioning_pasta_error 1 to 7.
const ErrorRow errorRows[] = {
    {"ERROR_INTERNAL", "login_error_internal_error_title", "login_error_internal_error_text", "dialog_ok"},
    {"ERROR_HOLLIN_DISABLED", "login_error_hollin_disabled_title", "login_error_hollin_disabled_text", "dialog_ok"},
    {"ERROR_AUTH_TIMEOUT", "login_error_auth_timeout_title", "login_error_auth_timeout_text",
     "login_error_requestCode_button"},
    {"ERROR_INCORRECT_CODE", "login_error_incorrect_code_title", "login_error_incorrect_code_text", "dialog_ok"},
    {"ERROR_INVALID_USER_DETAILS", "login_error_invalid_user_details_title", "login_error_invalid_user_details_text",
     "dialog_ok"},
    {"ERROR_DUPLICATE_ORG_NAME", "login_error_duplicate_org_name_title", "login_error_duplicate_org_name_text",
     "dialog_ok"},
    {"PROVISIONING_PASTA_ERROR_UNAVAILABLE", "login_error_unavailable_title", "login_error_unavailable_text",
     "dialog_retry"},
};

}  // namespace

const char *rawValue(StartupSplashScreen splash) {
  switch (splash) {
    case StartupSplashScreen::none: return "none";
    case StartupSplashScreen::newUser: return "newUser";
    case StartupSplashScreen::returningUser: return "returningUser";
    case StartupSplashScreen::newOrg: return "newOrg";
    case StartupSplashScreen::newGuest: return "newGuest";
    case StartupSplashScreen::guestWarning: return "guestWarning";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new case is left out.
  return "none";
}

LoginViewController::LoginViewController(std::shared_ptr<QZPermissions> permissions)
    : permissions_(permissionsOrDesktop(std::move(permissions))) {
  setObjectName("LoginViewController");
  setMinimumSize(460, 520);
  loginBackground = new LoginBackground(this);
  loginBackground->setObjectName("loginBackground");
  // The effect stays on the picture for good: startPastaFlow sets its opacity directly, and
  // transition animates it as a property.
  auto *fade = new QGraphicsOpacityEffect(loginBackground);
  fade->setOpacity(1.0);
  loginBackground->setGraphicsEffect(fade);
  setupListeners();
}

LoginViewController::~LoginViewController() {
  logInfo("PASTA", "viewDidDisappear()", "Removing listeners");
  // The handlers hold a bare pointer to this window, so they are dropped before the rest is torn
  // down.
  removeListeners();
  if (slide_) slide_->stop();
}

void LoginViewController::setupListeners() {
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // Page and splash reports share one handler; handlePageUpdate drops a report of the page it
  // already has.
  auto page = [this](const ProvisioningPage &p) { handlePageUpdate(p.page); };
  observerArray.push_back(centre.addObserver(Broadcasts::pastaPage(), nullptr, page));
  observerArray.push_back(centre.addObserver(Broadcasts::pastaSplash(), nullptr, page));
  observerArray.push_back(centre.addObserver(Broadcasts::pastaError(), nullptr,
                                             [this](const ProvisioningError &e) { handleError(e.error); }));
  observerArray.push_back(centre.addObserver(Broadcasts::pastaNetworkChanged(), nullptr,
                                             [this](const ProvisioningNetwork &s) { networkChanged(s.status); }));
  logInfo("PASTA", "setupListeners()", "Added observers for LoginViewController");
}

void LoginViewController::removeListeners() { observerArray.clear(); }

// Returns null for a name makeLoginScreen does not know. The window holds its model weakly, so a
// page may be given a null one.
LoginScreen *LoginViewController::makePage(const QString &identifier) {
  LoginScreen *page = makeLoginScreen(identifier, permissions_);
  if (!page) return nullptr;
  page->setViewModel(viewModel.lock());
  // setParent leaves a widget hidden, so callers must show the page; with no layout to size it, it
  // gets the window's size here and later in resizeEvent.
  page->setParent(this);
  page->resize(size());
  return page;
}

void LoginViewController::startPastaFlow(uint32_t page) {
  std::optional<QString> identifier = storyboardIdentifier(page);
  if (!identifier) {
    // A window opened on a page without a screen of its own (permissions,
    // the guest warning, the end of the flow) still acts on it: nothing
    // else would move the flow on from an empty window.
    handlePageUpdate(page);
    return;
  }
  logInfo("PASTA", "startPastaFlow(at:)", "Starting PASTA flow at " + pageName(page) + ".");
  LoginScreen *first = makePage(*identifier);
  // The flow starts on this page: a later report of another page, the
  // e-mail page included, must move away from it.
  currentPastaPage = page;
  current_ = first;
  // The cast relies on the constructor having installed a QGraphicsOpacityEffect. The picture
  // belongs to the e-mail page alone, so any other first page starts with it invisible.
  static_cast<QGraphicsOpacityEffect *>(loginBackground->graphicsEffect())
      ->setOpacity(page == PastaPage::email ? 1.0 : 0.0);
  first->move(0, 0);
  first->show();
  first->raise();
  // With no slide to wait for, the page is told at once that it is fully shown, which opens its
  // input.
  first->segueDidFinish();
}

void LoginViewController::handlePageUpdate(uint32_t page) {
  if (page == currentPastaPage) return;
  logInfo("PASTA", "handlePageUpdate(notification:)",
          "Moving: " + pageName(currentPastaPage) + " -> " + pageName(page));
  // Recorded before any action, so a repeat of the same report is ignored even while the slide it
  // started is still running.
  currentPastaPage = page;
  // Any new page takes the guest warning away. The page beneath gets segueDidFinish, which undoes
  // the lock set by showGuestWarningSplash; if it is the very page now reported, nothing has to
  // slide.
  if (guestSplash) {
    guestSplash->hide();
    guestSplash->deleteLater();
    guestSplash = nullptr;
    if (current_) {
      current_->segueDidFinish();
      if (current_->currentPastaPage() == page) return;
    }
  }
  if (std::optional<QString> identifier = storyboardIdentifier(page)) {
    transition(*identifier);
  } else if (page == PastaPage::guestWarning) {
    showGuestWarningSplash();
  } else if (page == PastaPage::permissions) {
    using Media = QZPermissions::MediaType;
    // One undecided medium is enough to show the page. If both are decided, the core is told to
    // move on and the current page stays until the next report.
    if (permissions_->permissionStatus(Media::audio) == "none" || permissions_->permissionStatus(Media::video) == "none") {
      transition("LoginPermissionsViewController");
      return;
    }
    PastaNextPageCommand(PastaPage::permissions).sendAsync(DispatchQos::userInitiated);
  } else if (page >= PastaPage::welcome && page <= PastaPage::confirmGuest) {
    // Values in the range without a case of their own, welcome among them, count as a returning
    // user.
    StartupSplashScreen splash = page == PastaPage::confirmNewOrg    ? StartupSplashScreen::newOrg
                                 : page == PastaPage::confirmNewUser ? StartupSplashScreen::newUser
                                 : page == PastaPage::confirmGuest   ? StartupSplashScreen::newGuest
                                                                     : StartupSplashScreen::returningUser;
    if (transitionToMainWindow) transitionToMainWindow(splash);
  } else {
    logError("PASTA", "handlePageUpdate(notification:)", "Cannot transition to unknown view controller!");
  }
}

bool LoginViewController::sliding() const { return slide_ && slide_->state() == QAbstractAnimation::Running; }

void LoginViewController::finishSlide() {
  QPointer<QParallelAnimationGroup> group = slide_;
  // Cleared before stop(), because stopping a group that has reached its end can emit finished,
  // and that handler must then find slide_ changed and do nothing.
  slide_ = nullptr;
  if (group) {
    group->stop();
    group->deleteLater();
  }
  if (current_) {
    current_->move(0, 0);
    // The new page opens its input here, and before the old one is removed.
    current_->segueDidFinish();
  }
  if (LoginScreen *old = outgoing_) {
    outgoing_ = nullptr;
    old->hide();
    // Out of the window's children at once: a later look at the window
    // sees only the page shown.
    old->setParent(nullptr);
    old->pageWasRemoved();
    old->deleteLater();
  }
}

void LoginViewController::transition(const QString &identifier) {
  // A page change inside a running slide: that slide ends first, so the
  // page it brought in is the one that leaves now.
  if (slide_) {
    // stop() leaves properties where they are, so the end values are written first. finishSlide
    // places the page itself, but the picture's opacity is set only here.
    for (int i = 0; i < slide_->animationCount(); i++)
      if (auto *a = qobject_cast<QPropertyAnimation *>(slide_->animationAt(i)))
        a->targetObject()->setProperty(a->propertyName(), a->endValue());
    finishSlide();
  }
  LoginScreen *page = makePage(identifier);
  if (!page) return;
  const bool toEmail = identifier == "LoginEmailViewController";
  const uint32_t oldPage = current_ ? current_->currentPastaPage() : PastaPage::starting;
  // A higher page value counts as forward, and an equal or lower one as back. Going forward in a
  // window 460 wide, the new page starts at x 460 and moves to 0 while the old one goes to -460;
  // going back, the signs swap.
  const bool slideLeft = oldPage < page->currentPastaPage();
  const int d = slideLeft ? 1 : -1;
  const int w = width();

  outgoing_ = current_;
  current_ = page;
  // The page is put outside the window before show(), so it does not flash at its final place.
  page->move(d * w, 0);
  page->show();
  page->raise();
  page->prepareForSegue();

  auto *group = new QParallelAnimationGroup(this);
  auto slide = [group](QObject *target, const QByteArray &property, const QVariant &to) {
    auto *a = new QPropertyAnimation(target, property, group);
    a->setDuration(slideMilliseconds);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    // No start value is given, so Qt takes the property's value at the start; the page's position
    // and the picture's opacity must therefore be right before group->start().
    a->setEndValue(to);
    group->addAnimation(a);
  };
  slide(page, "pos", QPoint(0, 0));
  if (outgoing_) slide(outgoing_, "pos", QPoint(-d * w, 0));
  slide(loginBackground->graphicsEffect(), "opacity", toEmail ? 1.0 : 0.0);
  slide_ = group;
  connect(group, &QAbstractAnimation::finished, this, [this, group] {
    // A group that has been replaced must not finish the slide that followed it.
    if (slide_ == group) finishSlide();
  });
  group->start();
}

void LoginViewController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  loginBackground->setGeometry(rect());
  // The picture goes to the bottom of the stack so that it cannot cover a page.
  loginBackground->lower();
  for (QWidget *w : {static_cast<QWidget *>(current_.data()), static_cast<QWidget *>(outgoing_.data()),
                     static_cast<QWidget *>(guestSplash)})
    if (w) w->resize(size());
  // During a slide the animation owns the position, and finishSlide puts the page at 0, 0
  // afterwards.
  if (current_ && !sliding()) current_->move(0, 0);
}

void LoginViewController::showGuestWarningSplash() {
  logError("PASTA", "showGuestWarningSplash()", "Showing guest warning dialog.");
  std::shared_ptr<ProvisioningViewModel> model = viewModel.lock();
  // Built anew for each warning; handlePageUpdate deletes it when another page is reported.
  guestSplash = new SplashGuestWarningViewController(QString::fromStdString(model ? model->subdomain : ""));
  guestSplash->setParent(this);
  if (current_) {
    current_->disableInput();
    // Idle reports must not enable the page under the warning.
    current_->hasFinishedSegue = false;
  }
  guestSplash->setGeometry(rect());
  guestSplash->show();
  guestSplash->raise();
}

void LoginViewController::networkChanged(uint32_t status) {
  // 1 and 2 both mean busy, and 2 differs only in its extra log line. 0 means idle, where
  // enableInput still leaves it to the page whether its slide is over. Other values change
  // nothing.
  switch (status) {
    case 2:
      logInfo("PASTA", "networkChanged(to:)", "Network changed to ERROR -> fallthrough to ACTIVE");
      [[fallthrough]];
    case 1:
      logInfo("PASTA", "networkChanged(to:)", "Network changed to ACTIVE");
      if (current_) {
        current_->startProgress();
        current_->disableInput();
      }
      return;
    case 0:
      logInfo("PASTA", "networkChanged(to:)", "Network changed to NONE");
      if (current_) {
        current_->stopProgress();
        current_->enableInput();
      }
      return;
    default: return;
  }
}

void LoginViewController::handleError(uint32_t error) {
  // The page is warned before any dialog opens, and for every error value, 0 included.
  if (current_) current_->willHandlePastaError();
  if (error == 0) {
    logError("PASTA", "handleError(notification:)", "Showing ERROR_SUCCESS");
    return;
  }
  if (error >= 1 && error <= 7) {
    // The rows start at error 1, so error 3 reads errorRows[2], the timeout row whose button
    // offers a new code. The order of the table must follow the error values.
    const ErrorRow &row = errorRows[error - 1];
    logError("PASTA", "handleError(notification:)", std::string("Showing ") + row.name);
    showErrorDialog(l10n::localized(row.title), l10n::localized(row.text), error, row.button);
    return;  // the page hears the answer when the dialog closes
  }
  // Values above 7 open no dialog, so the page hears the end of the error straight away.
  if (current_) current_->didHandlePastaError();
}

void LoginViewController::showErrorDialog(const QString &title, const QString &text, uint32_t error,
                                          const QString &buttonKey) {
  auto *alert = new QMessageBox(this);
  alert->setObjectName("errorDialog");
  alert->setIcon(QMessageBox::Warning);
  alert->setWindowTitle("Quorvane");
  alert->setText(title);
  alert->setInformativeText(text);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton *first = alert->addButton(l10n::localized(buttonKey), QMessageBox::AcceptRole);
  first->setObjectName("firstButton");
  QPushButton *cancel = alert->addButton(l10n::localized("dialog_cancel"), QMessageBox::RejectRole);
  cancel->setObjectName("cancelButton");
  alert->setDefaultButton(first);
  // Page and handler are fixed now, since the flow may move on while the dialog is open; the
  // answer must name the page the error belonged to. The QPointer turns null if that page is
  // deleted first.
  const uint32_t page = currentPastaPage;
  QPointer<LoginScreen> handler = current_;
  QPointer<QPushButton> firstButton = first;
  connect(alert, &QMessageBox::finished, this, [alert, page, error, handler, firstButton] {
    // Only the first button counts as ok; Cancel or closing the dialog sends false. The null test
    // matters because a missing button and no clicked button would otherwise compare equal.
    bool ok = firstButton && alert->clickedButton() == firstButton;
    PastaClearErrorCommand(page, error, ok).sendAsync(DispatchQos::userInitiated);
    if (handler) handler->didHandlePastaError();
  });
  errorDialog = alert;
  // open() returns at once, so the core's reports are still handled while the dialog waits.
  alert->open();
}
