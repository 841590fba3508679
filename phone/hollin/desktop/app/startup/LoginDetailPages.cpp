/*
 * Builds the sign-in pages that ask for the user's name, organisation and phone number. They share
 * one cycle: the constructor leaves input closed, prepareForSegue fills the fields from the view
 * model, and segueDidFinish opens them through enableInput, which does nothing before that. The
 * next button sends the page's command and the cancel button steps back; neither changes the page
 * here.
 */
#include "phone/hollin/desktop/app/startup/LoginDetailPages.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/startup/SignInRules.h"

// Hands the buttons back through `next` and `cancel`; a null `cancel` gives a row without that
// button, but `next` must be set. `column` has to be a QVBoxLayout, because the cast at the end is
// unchecked.
void addNextAndCancel(QLayout *column, QPushButton **next, QPushButton **cancel, const char *nextKey) {
  auto *row = new QHBoxLayout;
  if (cancel) {
    *cancel = new QPushButton(l10n::localized("dialog_cancel"));
    (*cancel)->setObjectName("cancelButton");
    row->addWidget(*cancel);
  }
  row->addStretch();
  *next = new QPushButton(l10n::localized(nextKey));
  (*next)->setObjectName("nextButton");
  (*next)->setDefault(true);
  row->addWidget(*next);
  static_cast<QVBoxLayout *>(column)->addLayout(row);
}

namespace {
// `name` becomes the object name, by which the widget can be found; `placeholderKey` is looked up
// as localized text.
QLineEdit *field(const char *name, const char *placeholderKey) {
  auto *f = new QLineEdit;
  f->setObjectName(name);
  f->setPlaceholderText(l10n::localized(placeholderKey));
  return f;
}
}  // namespace

LoginUserEntryViewController::LoginUserEntryViewController() : LoginScreen(PastaPage::userDetail) {
  addTitle("login_name_title");
  forename = field("forename", "login_name_first_placeholder");
  surname = field("surname", "login_name_last_placeholder");
  column()->addWidget(forename);
  column()->addWidget(surname);
  addNextAndCancel(column(), &nextButton, &cancelButton, "login_next");
  for (QLineEdit *f : {forename, surname}) {
    // Fires for the user's edits only. Text set by prepareForSegue does not reach it, which is why
    // enableInput works out the button's state again.
    connect(f, &QLineEdit::textEdited, this, [this] { updateNext(); });
    connect(f, &QLineEdit::returnPressed, this, [this] {
      // Return goes through the button, so it obeys the same rule and sends nothing while a name
      // is missing.
      if (nextButton->isEnabled()) nextButton->click();
    });
  }
  connect(nextButton, &QPushButton::clicked, this, [this] { nextButtonPressed(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { sendPastaBack(); });
  disableInput();
}

void LoginUserEntryViewController::updateNext() {
  // The text is not trimmed: "Ann" with an empty surname keeps the button off, but a single space
  // counts as filled.
  nextButton->setEnabled(!forename->text().isEmpty() && !surname->text().isEmpty());
}

void LoginUserEntryViewController::prepareForSegue() {
  // Without a view model both names are empty, which also wipes whatever an earlier visit left in
  // the fields.
  ProvisioningModel::Name old = viewModel() ? viewModel()->oldName : ProvisioningModel::Name{};
  forename->setText(QString::fromStdString(old.first));
  surname->setText(QString::fromStdString(old.second));
}

void LoginUserEntryViewController::segueDidFinish() {
  // Set before enableInput, which returns at once while it is false.
  hasFinishedSegue = true;
  enableInput();
}

void LoginUserEntryViewController::enableInput() {
  if (!hasFinishedSegue) return;
  updateNext();
  forename->setEnabled(true);
  surname->setEnabled(true);
  cancelButton->setEnabled(true);
  // Last, since the field must be enabled before it can take the keyboard focus.
  focus(forename);
}

// The cancel button is left as it is, so the user can still step back while the fields are closed.
void LoginUserEntryViewController::disableInput() {
  nextButton->setEnabled(false);
  forename->setEnabled(false);
  surname->setEnabled(false);
}

void LoginUserEntryViewController::nextButtonPressed() {
  // Read here and captured by value, so the queued work touches no widget and may run after the
  // page is gone.
  std::string first = forename->text().toStdString(), second = surname->text().toStdString();
  logInfo("VIEW", "nextButtonPressed", "Creating a user: " + first + " " + second);
  // The zone and locale as they are when the request leaves.
  globalQueue(DispatchQos::userInitiated).async([first, second] {
    PastaNewUserCommand::withSystemZone(first, second).send();
  });
}

LoginOrganisationEntryViewController::LoginOrganisationEntryViewController() : LoginScreen(PastaPage::orgDetail) {
  addTitle("login_org_title");
  organisationEntryField = field("organisationEntryField", "login_org_placeholder");
  column()->addWidget(organisationEntryField);
  addNextAndCancel(column(), &nextButton, &cancelButton, "login_next");
  connect(organisationEntryField, &QLineEdit::textEdited, this,
          [this](const QString &text) { nextButton->setEnabled(!text.isEmpty()); });
  connect(organisationEntryField, &QLineEdit::returnPressed, this, [this] {
    if (nextButton->isEnabled()) nextButton->click();
  });
  connect(nextButton, &QPushButton::clicked, this, [this] { nextButtonClicked(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { sendPastaBack(); });
  disableInput();
}

void LoginOrganisationEntryViewController::prepareForSegue() {
  // Replaces any text from an earlier visit, with nothing when there is no view model.
  organisationEntryField->setText(QString::fromStdString(viewModel() ? viewModel()->oldOrgName : ""));
}

void LoginOrganisationEntryViewController::segueDidFinish() {
  hasFinishedSegue = true;
  enableInput();
}

void LoginOrganisationEntryViewController::enableInput() {
  if (!hasFinishedSegue) return;
  // Worked out from the field itself, because a name filled in by prepareForSegue raised no
  // textEdited.
  nextButton->setEnabled(!organisationEntryField->text().isEmpty());
  organisationEntryField->setEnabled(true);
  focus(organisationEntryField);
}

void LoginOrganisationEntryViewController::disableInput() {
  nextButton->setEnabled(false);
  organisationEntryField->setEnabled(false);
}

void LoginOrganisationEntryViewController::nextButtonClicked() {
  // The command carries this name alone; the subdomain goes only into the log line.
  std::string name = organisationEntryField->text().toStdString();
  logInfo("VIEW", "nextButtonClicked",
          "Creating an org: " + name + " " + (viewModel() ? viewModel()->subdomain : std::string()));
  PastaNewOrgCommand(name).sendAsync(DispatchQos::userInitiated);
}

LoginNumberEntryViewController::LoginNumberEntryViewController() : LoginScreen(PastaPage::phoneNumber) {
  addTitle("login_phone_title");
  numberTextField = field("numberTextField", "login_phone_placeholder");
  column()->addWidget(numberTextField);
  addNextAndCancel(column(), &nextButton, &cancelButton, "login_next");
  connect(numberTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  connect(numberTextField, &QLineEdit::returnPressed, this, [this] {
    if (nextButton->isEnabled()) nextButton->click();
  });
  connect(nextButton, &QPushButton::clicked, this, [this] { nextButtonClicked(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { sendPastaBack(); });
  disableInput();
}

// Without a view model the number counts as optional. It is asked anew at each use, so a changed
// requirement takes effect at the next edit or enableInput.
bool LoginNumberEntryViewController::required() const { return viewModel() && viewModel()->phoneNumberRequired; }

void LoginNumberEntryViewController::prepareForSegue() {
  numberTextField->setText(QString::fromStdString(viewModel() ? viewModel()->oldPhoneNumber : ""));
}

void LoginNumberEntryViewController::segueDidFinish() {
  hasFinishedSegue = true;
  enableInput();
}

void LoginNumberEntryViewController::enableInput() {
  if (!hasFinishedSegue) return;
  // SignInRules decides from the text and the requirement together, so a number filled in from the
  // view model is judged before the user types.
  nextButton->setEnabled(SignInRules::phoneNextEnabled(numberTextField->text(), required()));
  numberTextField->setEnabled(true);
  focus(numberTextField);
}

void LoginNumberEntryViewController::disableInput() {
  nextButton->setEnabled(false);
  numberTextField->setEnabled(false);
}

void LoginNumberEntryViewController::controlTextDidChange() {
  SignInRules::PhoneChange change =
      SignInRules::cleanPhoneNumber(numberTextField->text(), required(), nextButton->isEnabled());
  nextButton->setEnabled(change.nextEnabled);
  // Written back only when cleaning changed something, because setText would throw the caret to
  // the end while the user edits in the middle. It raises no textEdited, so this method is not
  // entered again.
  if (change.text != numberTextField->text()) numberTextField->setText(change.text);
}

void LoginNumberEntryViewController::nextButtonClicked() {
  // Sent as it stands in the field. Typed text has been through cleanPhoneNumber, but a number
  // filled in by prepareForSegue and left untouched has not.
  std::string number = numberTextField->text().toStdString();
  logInfo("VIEW", "nextButtonClicked", "Setting user phone number to " + number);
  PastaSetPhoneCommand(number).sendAsync(DispatchQos::userInitiated);
}
