/*
 * Takes the address a sign-in starts with, hands it to the core, and offers a help sheet for when
 * no e-mail came. The address check drives Continue as the user types, and Return goes through
 * that same button, so both ways end in continueButtonClicked. The page's controls start disabled
 * and open in segueDidFinish; a later enableInput works only once hasFinishedSegue is set. The
 * sheet reads the address from its own view model, sends its commands itself, and gives focus back
 * through returnFocusCallback.
 */
#include "phone/hollin/desktop/app/startup/LoginEmailViewController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/startup/SignInRules.h"

LoginEmailViewController::LoginEmailViewController() : LoginScreen(PastaPage::email) {
  addTitle("login_email_title");
  emailField = new InputField;
  emailField->setObjectName("emailField");
  emailField->setPlaceholderText(l10n::localized("login_email_placeholder"));
  continueButton = new QPushButton(l10n::localized("login_continue"));
  continueButton->setObjectName("continueButton");
  continueButton->setDefault(true);
  acceptTermsText = new QLabel(l10n::localized("login_email_terms"));
  acceptTermsText->setObjectName("acceptTermsText");
  acceptTermsText->setWordWrap(true);
  column()->addWidget(emailField);
  column()->addWidget(continueButton);
  column()->addWidget(acceptTermsText);
  // textEdited comes from the user's edits and not from setText, so an address filled in by
  // setViewModel does not pass here; enableControls checks that one.
  connect(emailField, &QLineEdit::textEdited, this,
          [this](const QString &text) { continueButton->setEnabled(isValidEmail(text)); });
  connect(emailField, &QLineEdit::returnPressed, this, [this] {
    if (continueButton->isEnabled())
      continueButton->click();
    else  // not an address: Continue refuses it, and the field shows so until the user types
      emailField->setError(true);
  });
  connect(continueButton, &QPushButton::clicked, this, [this] { continueButtonClicked(); });
  // Both stay off until segueDidFinish, so nothing can be typed or sent while the page is still
  // sliding in.
  emailField->setEnabled(false);
  continueButton->setEnabled(false);
}

LoginEmailViewController::~LoginEmailViewController() { logError("VIEWCONTROLLER", "deinit", "Login view deinit"); }

void LoginEmailViewController::setViewModel(std::shared_ptr<ProvisioningViewModel> model) {
  // The autofill is read before the model is moved into the base class on the next line; after the
  // move the pointer would be empty. A null model leaves the field as it is.
  if (model) emailField->setText(QString::fromStdString(model->emailAutofill));
  LoginScreen::setViewModel(std::move(model));
}

void LoginEmailViewController::enableControls() {
  emailField->setEnabled(true);
  // Judged from the text already there, so an autofilled address can be sent without typing
  // anything.
  continueButton->setEnabled(isValidEmail(emailField->text()));
  // Focus comes last because Qt does not give focus to a disabled widget.
  focus(emailField);
}

void LoginEmailViewController::segueDidFinish() {
  enableControls();
  hasFinishedSegue = true;
}

void LoginEmailViewController::enableInput() {
  // An idle report during the slide is ignored here; segueDidFinish opens the controls when the
  // slide ends.
  if (hasFinishedSegue) enableControls();
}

void LoginEmailViewController::disableInput() {
  emailField->setEnabled(false);
  continueButton->setEnabled(false);
}

void LoginEmailViewController::continueButtonClicked() {
  std::string address = emailField->text().toStdString();
  // The model is optional: without one the address is still sent, it just is not kept.
  if (auto model = viewModel()) model->email = address;
  logInfo("VIEW", "continueButtonClicked", "Sending pasta email to " + address);
  PastaEmailCommand(address).sendAsync(DispatchQos::background);
}

LoginEmailHelpViewController::LoginEmailHelpViewController(QWidget *parent) : QDialog(parent) {
  setObjectName("LoginEmailHelpViewController");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(l10n::localized("login_missingEmail_title"));
  auto *layout = new QVBoxLayout(this);
  auto *title = new QLabel(l10n::localized("login_missingEmail_title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  emailUsed = new QLabel;
  emailUsed->setObjectName("emailUsed");
  emailUsed->setWordWrap(true);
  retypeButton = new QPushButton(l10n::localized("login_missingEmail_retype_button"));
  retypeButton->setObjectName("retypeButton");
  resendButton = new QPushButton(l10n::localized("login_missingEmail_resend_button"));
  resendButton->setObjectName("resendButton");
  backButton = new QPushButton(l10n::localized("dialog_back"));
  backButton->setObjectName("backButton");
  layout->addWidget(title);
  layout->addWidget(emailUsed);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(backButton);
  buttons->addStretch();
  buttons->addWidget(retypeButton);
  buttons->addWidget(resendButton);
  layout->addLayout(buttons);
  connect(retypeButton, &QPushButton::clicked, this, [this] { retypeEmailButtonClicked(); });
  connect(resendButton, &QPushButton::clicked, this, [this] { resendEmailButtonClicked(); });
  connect(backButton, &QPushButton::clicked, this, [this] { backClicked(); });
  // Escape closes the sheet as Back does, so the page gets its focus back.
  connect(this, &QDialog::rejected, this, [this] {
    // accept() in backClicked does not emit rejected, so the two cannot call each other in a loop.
    // After Escape the dialog is already hidden, and backClicked then runs the callback without
    // closing again.
    if (returnFocusCallback) backClicked();
  });
}

// The text is filled in once, so setViewModel has to come before the first open; a model set later
// does not change the address shown. Without a model the address is empty.
void LoginEmailHelpViewController::open() {
  if (!loaded_) {
    loaded_ = true;
    emailUsed->setText(l10n::localizedFormat("login_missingEmail_checkAddress_text",
                                             {QString::fromStdString(viewModel_ ? viewModel_->email : "")}));
  }
  QDialog::open();
  // Focus on Back keeps a first key press away from the two buttons that send commands.
  backButton->setFocus(Qt::OtherFocusReason);
}

void LoginEmailHelpViewController::retypeEmailButtonClicked() {
  PastaSignOutCommand().sendAsync(DispatchQos::background);
}

void LoginEmailHelpViewController::resendEmailButtonClicked() {
  PastaResendEmailCommand().sendAsync(DispatchQos::background);
}

void LoginEmailHelpViewController::backClicked() {
  // The callback is taken out of the field before it runs, so it runs at most once even if it
  // leads back here. A moved-from std::function has no guaranteed state, hence the explicit
  // nullptr that the rejected handler tests.
  std::function<void()> callback = std::move(returnFocusCallback);
  returnFocusCallback = nullptr;
  if (callback) callback();
  if (isVisible()) accept();
}
