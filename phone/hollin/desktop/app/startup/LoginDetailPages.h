#pragma once
// The pages that take a new account's details: the user's name (sent with
// this computer's time zone and locale), the organisation's name, and the
// phone number, cleaned as it is typed. Each goes back with Cancel; Next
// follows the page's own rule and otherwise the core's activity.

#include <QLineEdit>
#include <QPushButton>

#include "phone/hollin/desktop/app/startup/LoginScreen.h"

class LoginUserEntryViewController : public LoginScreen {
 public:
  LoginUserEntryViewController();
  void prepareForSegue() override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void nextButtonPressed();

  QLineEdit *forename, *surname;
  QPushButton *nextButton, *cancelButton;

 private:
  void updateNext();
};

class LoginOrganisationEntryViewController : public LoginScreen {
 public:
  LoginOrganisationEntryViewController();
  void prepareForSegue() override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void nextButtonClicked();

  QLineEdit *organisationEntryField;
  QPushButton *nextButton, *cancelButton;
};

class LoginNumberEntryViewController : public LoginScreen {
 public:
  LoginNumberEntryViewController();
  void prepareForSegue() override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  // The cleaning rule, after every change the user makes.
  void controlTextDidChange();
  void nextButtonClicked();

  QLineEdit *numberTextField;
  QPushButton *nextButton, *cancelButton;

 private:
  bool required() const;
};

// Next and Cancel side by side under a page's fields.
void addNextAndCancel(QLayout *column, QPushButton **next, QPushButton **cancel, const char *nextKey);
