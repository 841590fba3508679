#include "phone/hollin/desktop/app/startup/LoginInviteViewController.h"

#include <QAbstractItemView>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/startup/LoginDetailPages.h"
#include "phone/hollin/desktop/app/startup/SignInRules.h"

namespace {
const QRegularExpression &lastSeparator() {
  static const QRegularExpression separator(QStringLiteral("[,\\s](?!.*[,\\s])"),
                                            QRegularExpression::DotMatchesEverythingOption);
  return separator;
}
}  // namespace

LoginInviteViewController::LoginInviteViewController() : LoginScreen(PastaPage::invites) {
  addTitle("login_invite_title");
  subtitle = new QLabel;
  subtitle->setObjectName("subtitle");
  subtitle->setWordWrap(true);
  emailEntryField = new QLineEdit;
  emailEntryField->setObjectName("emailEntryField");
  tip = new QLabel;
  tip->setObjectName("tip");
  tip->setWordWrap(true);
  column()->addWidget(subtitle);
  column()->addWidget(emailEntryField);
  column()->addWidget(tip);
  addNextAndCancel(column(), &nextButton, nullptr, "login_next");
  completions_ = new QStringListModel(this);
  completer = new QCompleter(completions_, this);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setWidget(emailEntryField);
  connect(completer, qOverload<const QString &>(&QCompleter::activated), this,
          [this](const QString &completion) { takeCompletion(completion); });
  connect(emailEntryField, &QLineEdit::textEdited, this, [this] { offerCompletion(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { nextButtonClicked(); });
  disableInput();
}

void LoginInviteViewController::setViewModel(std::shared_ptr<ProvisioningViewModel> model) {
  QString organisation = QString::fromStdString(model ? model->organisation : "");
  QString subdomain = QString::fromStdString(model ? model->subdomain : "");
  subtitle->setText(l10n::localizedFormat("login_invite_subtitle", {organisation}));
  emailEntryField->setPlaceholderText(l10n::localizedFormat("login_invite_placeholder", {subdomain}));
  tip->setText(l10n::localizedFormat("login_invite_tip", {organisation, subdomain}));
  LoginScreen::setViewModel(std::move(model));
}

QString LoginInviteViewController::currentToken() const {
  QString text = emailEntryField->text();
  QRegularExpressionMatch m = lastSeparator().match(text);
  return m.hasMatch() ? text.mid(m.capturedEnd()) : text;
}

void LoginInviteViewController::offerCompletion() {
  QString token = currentToken();
  if (token.isEmpty()) {
    completer->popup()->hide();
    return;
  }
  completions_->setStringList({SignInRules::inviteCompletion(
      token, QString::fromStdString(viewModel() ? viewModel()->subdomain : ""))});
  completer->setCompletionPrefix(token);
  completer->complete();
}

void LoginInviteViewController::takeCompletion(const QString &completion) {
  QString text = emailEntryField->text();
  text.chop(currentToken().size());
  emailEntryField->setText(text + completion);
}

void LoginInviteViewController::segueDidFinish() {
  hasFinishedSegue = true;
  enableInput();
}

void LoginInviteViewController::enableInput() {
  if (!hasFinishedSegue) return;
  nextButton->setEnabled(true);
  emailEntryField->setEnabled(true);
  focus(emailEntryField);
}

void LoginInviteViewController::disableInput() {
  nextButton->setEnabled(false);
  emailEntryField->setEnabled(false);
}

void LoginInviteViewController::nextButtonClicked() {
  QStringList kept = SignInRules::inviteAddresses(SignInRules::inviteTokens(emailEntryField->text()));
  std::vector<std::string> emails;
  for (const QString &address : kept) emails.push_back(address.toStdString());
  PastaInviteCommand(std::move(emails)).sendAsync(DispatchQos::userInitiated);
}
