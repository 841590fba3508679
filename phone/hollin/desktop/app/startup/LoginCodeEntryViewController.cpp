/*
 * Runs the activation-code page. Keys, edits and clicks in a digit field come to the page, which
 * hands a snapshot of all the fields to SignInRules and writes the result back into the widgets.
 * enableDigitEntry opens the fields only when the segue has finished, no submitted code awaits its
 * answer and the help sheet is closed. Submitting sets the waiting flag, which an error or the
 * next prepareForSegue clears.
 */
#include "phone/hollin/desktop/app/startup/LoginCodeEntryViewController.h"

#include <QHBoxLayout>
#include <QKeyEvent>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/startup/LoginEmailViewController.h"

// QWidget::event turns Tab into a focus change without calling keyPressEvent, so Tab has to be
// caught here. The other keys can wait for keyPressEvent.
bool PastaTextField::event(QEvent *event) {
  // Tab moves within the code before the window's focus chain sees it.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Tab &&
      static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier && viewController &&
      viewController->doCommand(this, Qt::Key_Tab))
    return true;
  return QLineEdit::event(event);
}

void PastaTextField::focusInEvent(QFocusEvent *event) {
  // The base class may select the whole text when focus arrives, so it must run first. Dropping
  // the selection afterwards keeps the next typed digit from replacing the one already there.
  QLineEdit::focusInEvent(event);
  deselect();
  setCursorPosition(static_cast<int>(text().size()));
}

// The base class is not called, so the click itself places no caret; the page picks the field, and
// focusInEvent sets the caret when focus arrives there.
void PastaTextField::mousePressEvent(QMouseEvent *event) {
  if (viewController) viewController->digitFieldClicked(this);
  event->accept();
}

void PastaTextField::keyPressEvent(QKeyEvent *event) {
  int key = event->key();
  // With a modifier held, these keys keep their usual line-edit meaning.
  if ((key == Qt::Key_Backspace || key == Qt::Key_Left || key == Qt::Key_Right) &&
      event->modifiers() == Qt::NoModifier && viewController && viewController->doCommand(this, key)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

LoginCodeEntryViewController::LoginCodeEntryViewController() : LoginScreen(PastaPage::activationCode) {
  addTitle("login_code_title");
  emailUsed = new QLabel;
  emailUsed->setObjectName("emailUsed");
  emailUsed->setWordWrap(true);
  column()->addWidget(emailUsed);
  auto *row = new QHBoxLayout;
  for (size_t i = 0; i < digits.size(); i++) {
    // No maximum length is set, so a pasted run of digits arrives whole in one field and can be
    // spread from there.
    auto *field = new PastaTextField;
    field->setObjectName(QString("digit%1").arg(i + 1));
    field->viewController = this;
    field->setAlignment(Qt::AlignCenter);
    field->setFixedWidth(44);
    QFont big = field->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    field->setFont(big);
    // textEdited reports the user's edits only, not setText or clear, so showFields can rewrite
    // the fields without coming back here.
    connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    digits[i] = field;
    row->addWidget(field);
  }
  column()->addLayout(row);
  auto *buttons = new QHBoxLayout;
  backButton = new QPushButton(l10n::localized("dialog_back"));
  backButton->setObjectName("backButton");
  emailButton = new QPushButton(l10n::localized("login_code_noEmail_button"));
  emailButton->setObjectName("emailButton");
  buttons->addWidget(backButton);
  buttons->addStretch();
  buttons->addWidget(emailButton);
  column()->addLayout(buttons);
  connect(backButton, &QPushButton::clicked, this, [this] { sendPastaBack(); });
  connect(emailButton, &QPushButton::clicked, this, [this] { emailHelpButtonClicked(); });
  disableDigitEntry();
}

// Made at first use and then kept, so that setViewModel and the help button work on the same
// sheet.
LoginEmailHelpViewController *LoginCodeEntryViewController::help() {
  if (!emailHelpController) emailHelpController = new LoginEmailHelpViewController(this);
  return emailHelpController;
}

void LoginCodeEntryViewController::setViewModel(std::shared_ptr<ProvisioningViewModel> model) {
  help()->setViewModel(model);
  emailUsed->setText(l10n::localizedFormat("login_code_sentTo", {QString::fromStdString(model ? model->email : "")}));
  // Last, because the model is moved away here and the lines above still need it.
  LoginScreen::setViewModel(std::move(model));
}

int LoginCodeEntryViewController::indexOf(const PastaTextField *field) const {
  for (size_t i = 0; i < digits.size(); i++)
    if (digits[i] == field) return static_cast<int>(i);
  return -1;
}

SignInRules::CodeFields LoginCodeEntryViewController::fields() const {
  SignInRules::CodeFields f;
  for (size_t i = 0; i < digits.size(); i++) f.digits[i] = digits[i]->text();
  return f;
}

// Fields that already match are left alone, as setText would move their caret and clear their undo
// history. Focus moves after the texts are in place, so the caret lands behind the new digit.
void LoginCodeEntryViewController::showFields(const SignInRules::CodeFields &f) {
  for (size_t i = 0; i < digits.size(); i++)
    if (digits[i]->text() != f.digits[i]) digits[i]->setText(f.digits[i]);
  if (f.focusMoved && f.focus >= 0) focus(digits[f.focus]);
}

void LoginCodeEntryViewController::enableDigitEntry() {
  if (!hasFinishedSegue || userWaitingForResponse || emailHelpIsOpen) return;
  for (PastaTextField *field : digits) {
    field->setEnabled(true);
    QPalette p = field->palette();
    p.setColor(QPalette::Text, Qt::black);
    field->setPalette(p);
  }
  // Only after enabling, since a disabled widget cannot take the keyboard focus.
  focus(digits[0]);
  backButton->setEnabled(true);
  emailButton->setEnabled(true);
}

void LoginCodeEntryViewController::disableDigitEntry() {
  for (PastaTextField *field : digits) {
    field->setEnabled(false);
    QPalette p = field->palette();
    p.setColor(QPalette::Text, Qt::gray);
    field->setPalette(p);
  }
  backButton->setEnabled(false);
  emailButton->setEnabled(false);
}

void LoginCodeEntryViewController::prepareForSegue() {
  userWaitingForResponse = false;
  // Keeps enableInput without effect until segueDidFinish sets the flag again.
  hasFinishedSegue = false;
  disableDigitEntry();
}

void LoginCodeEntryViewController::segueDidFinish() {
  hasFinishedSegue = true;
  enableDigitEntry();
  focus(digits[0]);
}

void LoginCodeEntryViewController::enableInput() { enableDigitEntry(); }
void LoginCodeEntryViewController::disableInput() { disableDigitEntry(); }

void LoginCodeEntryViewController::didHandlePastaError() {
  logInfo("VIEW", "didHandlePastaError()", "User input incorrect code");
  for (PastaTextField *field : digits) field->clear();
  // Must be cleared before enableDigitEntry, which would otherwise return early and leave the
  // emptied fields disabled.
  userWaitingForResponse = false;
  enableDigitEntry();
}

void LoginCodeEntryViewController::controlTextDidChange(PastaTextField *field) {
  int i = indexOf(field);
  if (i < 0) return;
  // fields() already holds the edited text; the index tells the rules which field it came from.
  SignInRules::CodeFields f = SignInRules::spreadCode(fields(), i, field->text());
  showFields(f);
  // After showFields, because submitCode reads the code back from the widgets.
  if (f.submit) submitCode();
}

// A key at either end of the row still counts as handled, so Left in the first field and Tab in
// the last leave the focus where it is.
bool LoginCodeEntryViewController::doCommand(PastaTextField *field, int key) {
  int i = indexOf(field);
  if (i < 0) return false;
  switch (key) {
    case Qt::Key_Backspace: showFields(SignInRules::backspaceCode(fields(), i)); return true;
    case Qt::Key_Left:
      if (i > 0) focus(digits[i - 1]);
      return true;
    case Qt::Key_Right:
    case Qt::Key_Tab:
      // With six fields, index 4 moves on to 5, while index 5 stays because 6 is out of range.
      if (i + 1 < SignInRules::codeLength) focus(digits[i + 1]);
      return true;
    default: return false;
  }
}

void LoginCodeEntryViewController::digitFieldClicked(PastaTextField *field) {
  int m = SignInRules::clickedCodeField(fields(), indexOf(field));
  // A negative answer leaves the focus alone.
  if (m >= 0) focus(digits[m]);
}

void LoginCodeEntryViewController::submitCode() {
  std::string code = SignInRules::joinedCode(fields()).toStdString();
  logInfo("VIEW", "submitCode()", "Submitting pasta code");
  PastaActivateCommand(std::move(code)).sendAsync(DispatchQos::userInitiated);
  userWaitingForResponse = true;
}

void LoginCodeEntryViewController::emailHelpButtonClicked() {
  disableDigitEntry();
  // While this is set, an enableInput from elsewhere cannot open the fields behind the sheet.
  emailHelpIsOpen = true;
  LoginEmailHelpViewController *sheet = help();
  // Becomes null when the page is destroyed, so the callback can outlive the page without reaching
  // it.
  QPointer<LoginCodeEntryViewController> self(this);
  sheet->returnFocusCallback = [self] {
    if (self) self->returnFocusAfterEmailHelp();
  };
  sheet->open();
}

// Clears the flag first so that entry can open again. enableDigitEntry focuses the first field,
// and the loop then moves on to the first empty one: with "12" entered, that is the third.
void LoginCodeEntryViewController::returnFocusAfterEmailHelp() {
  emailHelpIsOpen = false;
  enableDigitEntry();
  for (PastaTextField *field : digits) {
    if (field->text().isEmpty()) {
      focus(field);
      return;
    }
  }
  // All the fields are filled, so none of them keeps the caret.
  if (QWidget *f = window()->focusWidget()) f->clearFocus();
}
