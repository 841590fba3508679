/*
 * Collects the addresses to invite as chips and sends the valid ones with Next. Finished tokens
 * live in tokens_, while the one still being typed stays in the line edit; tokens() joins the two.
 * Typing goes through typed, which turns ended parts into chips and then offers a completion;
 * Return, loss of focus and a picked completion end the whole line through tokenize(true). The
 * chips are rebuilt from tokens_ after each change, so tokens_ is the list to edit, not the
 * widgets.
 */
#include "phone/hollin/desktop/app/startup/LoginInviteViewController.h"

#include <QAbstractItemView>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/startup/LoginDetailPages.h"
#include "phone/hollin/desktop/app/startup/SignInRules.h"

namespace {
const QRegularExpression &separator() {
  // Matches one comma or one whitespace character; being static, the pattern is built once.
  static const QRegularExpression separator(QStringLiteral("[,\\s]"));
  return separator;
}
}  // namespace

LoginInviteViewController::LoginInviteViewController() : LoginScreen(PastaPage::invites) {
  addTitle("login_invite_title");
  subtitle = new QLabel;
  subtitle->setObjectName("subtitle");
  subtitle->setWordWrap(true);
  emailEntryField = new ChipField;
  emailEntryField->setObjectName("emailEntryField");
  tip = new QLabel;
  tip->setObjectName("tip");
  tip->setWordWrap(true);
  column()->addWidget(subtitle);
  column()->addWidget(emailEntryField);
  column()->addWidget(tip);
  addNextAndCancel(column(), &nextButton, nullptr, "login_next");
  QLineEdit *line = emailEntryField->line();
  completions_ = new QStringListModel(this);
  completer = new QCompleter(completions_, this);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  // setWidget only ties the popup to the line. Unlike QLineEdit::setCompleter it does not connect
  // the text, so offerCompletion sets the prefix and takeCompletion writes the pick.
  completer->setWidget(line);
  connect(completer, qOverload<const QString &>(&QCompleter::activated), this,
          [this](const QString &completion) { takeCompletion(completion); });
  connect(line, &QLineEdit::textEdited, this, [this](const QString &text) { typed(text); });
  connect(line, &QLineEdit::returnPressed, this, [this] {
    // A completion picked in the list is the completer's to take; otherwise
    // Return ends the token as typed, the list showing or not.
    QAbstractItemView *list = completer->popup();
    if (list->isVisible() && list->currentIndex().isValid()) return;
    list->hide();
    tokenize(true);
  });
  // editingFinished also comes when focus leaves the line. With the completion list showing, the
  // user may still be choosing from it, so the token is left alone.
  connect(line, &QLineEdit::editingFinished, this, [this] {
    if (!completer->popup()->isVisible()) tokenize(true);
  });
  connect(nextButton, &QPushButton::clicked, this, [this] { nextButtonClicked(); });
  disableInput();
}

void LoginInviteViewController::setViewModel(std::shared_ptr<ProvisioningViewModel> model) {
  // Names are read before the model is moved to the base class; a null model gives texts with
  // empty names.
  QString organisation = QString::fromStdString(model ? model->organisation : "");
  QString subdomain = QString::fromStdString(model ? model->subdomain : "");
  subtitle->setText(l10n::localizedFormat("login_invite_subtitle", {organisation}));
  emailEntryField->line()->setPlaceholderText(l10n::localizedFormat("login_invite_placeholder", {subdomain}));
  tip->setText(l10n::localizedFormat("login_invite_tip", {organisation, subdomain}));
  LoginScreen::setViewModel(std::move(model));
}

QStringList LoginInviteViewController::tokens() const {
  return tokens_ + SignInRules::inviteTokens(emailEntryField->line()->text());
}

void LoginInviteViewController::typed(const QString &text) {
  if (text.contains(separator())) tokenize(false);
  offerCompletion();
}

void LoginInviteViewController::tokenize(bool all) {
  QLineEdit *line = emailEntryField->line();
  QString text = line->text();
  QString rest;
  if (!all) {
    // What follows the last separator is still being typed.
    qsizetype last = text.lastIndexOf(separator());
    rest = text.mid(last + 1);
    text.truncate(last);
  }
  QStringList ended = SignInRules::inviteTokens(text);
  // setText does not emit textEdited, so this does not call typed again. It comes before the empty
  // check so that stray separators leave the line even when they end no token.
  line->setText(rest);
  if (ended.isEmpty()) return;
  tokens_ += ended;
  showTokens();
}

// The index each handler captures fits only this set of chips. With three chips, removing index 1
// moves the third token to index 1 while its chip still holds 2, so the chips must be rebuilt
// before another click counts.
void LoginInviteViewController::showTokens() {
  QList<ChipField::Chip> chips;
  for (const QString &token : tokens_) chips.push_back({token + QStringLiteral(" ×"), token});
  const QList<QToolButton *> made = emailEntryField->showChips(chips);
  for (qsizetype i = 0; i < made.size(); i++)
    connect(made[i], &QToolButton::clicked, this, [this, i] {
      tokens_.removeAt(i);
      // Not at once: the chip that was clicked is among those rebuilt, and
      // until then no other chip can be clicked.
      for (QToolButton *chip : emailEntryField->chips()) chip->setEnabled(false);
      QTimer::singleShot(0, this, [this] { showTokens(); });
    });
}

void LoginInviteViewController::offerCompletion() {
  QString token = emailEntryField->line()->text();
  if (token.isEmpty()) {
    completer->popup()->hide();
    return;
  }
  // The list holds a single suggestion, and the popup shows it only if it begins with the typed
  // token, ignoring case.
  completions_->setStringList({SignInRules::inviteCompletion(
      token, QString::fromStdString(viewModel() ? viewModel()->subdomain : ""))});
  completer->setCompletionPrefix(token);
  completer->complete();
}

void LoginInviteViewController::takeCompletion(const QString &completion) {
  emailEntryField->line()->setText(completion);
  // After the completer has finished with the line it wrote.
  QTimer::singleShot(0, this, [this] { tokenize(true); });
}

void LoginInviteViewController::segueDidFinish() {
  // The flag goes first, since enableInput returns at once without it.
  hasFinishedSegue = true;
  enableInput();
}

void LoginInviteViewController::enableInput() {
  if (!hasFinishedSegue) return;
  nextButton->setEnabled(true);
  emailEntryField->setEnabled(true);
  focus(emailEntryField->line());
}

void LoginInviteViewController::disableInput() {
  nextButton->setEnabled(false);
  emailEntryField->setEnabled(false);
}

void LoginInviteViewController::nextButtonClicked() {
  // tokens() includes the text still in the line, so an address need not become a chip to be sent.
  // Tokens that inviteAddresses leaves out are not reported here, and the command goes out even if
  // none is left.
  QStringList kept = SignInRules::inviteAddresses(tokens());
  std::vector<std::string> emails;
  for (const QString &address : kept) emails.push_back(address.toStdString());
  PastaInviteCommand(std::move(emails)).sendAsync(DispatchQos::userInitiated);
}
