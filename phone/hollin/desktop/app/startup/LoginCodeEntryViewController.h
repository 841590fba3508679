#pragma once
// The activation-code page: six one-digit fields that behave as one code
// box (typed or pasted digits spread forward, Backspace walks back, a click
// never lands beyond the first gap) and send the code with
// "pasta_activate" once the sixth is filled. The code itself is never
// logged. Back, and the e-mail help sheet.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <array>

#include "phone/hollin/desktop/app/startup/LoginScreen.h"
#include "phone/hollin/desktop/app/startup/SignInRules.h"

class LoginCodeEntryViewController;
class LoginEmailHelpViewController;

// One digit of the code. Its clicks and the keys that move between fields
// go to its page; focus puts the caret after its text.
class PastaTextField : public QLineEdit {
 public:
  QPointer<LoginCodeEntryViewController> viewController;

 protected:
  bool event(QEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
};

class LoginCodeEntryViewController : public LoginScreen {
 public:
  LoginCodeEntryViewController();
  void setViewModel(std::shared_ptr<ProvisioningViewModel> model) override;
  void prepareForSegue() override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void didHandlePastaError() override;

  // The field's text after the user changed it.
  void controlTextDidChange(PastaTextField *field);
  // Backspace, Left, Right and Tab in a field; true when handled.
  bool doCommand(PastaTextField *field, int key);
  void digitFieldClicked(PastaTextField *field);
  void emailHelpButtonClicked();
  void returnFocusAfterEmailHelp();
  void submitCode();

  std::array<PastaTextField *, SignInRules::codeLength> digits;
  QPushButton *emailButton, *backButton;
  QLabel *emailUsed;
  LoginEmailHelpViewController *emailHelpController = nullptr;
  bool userWaitingForResponse = false;
  bool emailHelpIsOpen = false;

 private:
  int indexOf(const PastaTextField *field) const;
  SignInRules::CodeFields fields() const;
  void showFields(const SignInRules::CodeFields &f);
  void enableDigitEntry();
  void disableDigitEntry();
  LoginEmailHelpViewController *help();
};
