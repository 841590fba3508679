#pragma once
// The e-mail page, where a sign-in starts: the address goes to the core
// with "pasta_email" once it looks like one. The e-mail help is the sheet
// the code page opens when no e-mail came: retype the address (signs the
// pending sign-in out) or send the e-mail again.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <functional>

#include "phone/hollin/desktop/app/startup/LoginScreen.h"
#include "phone/hollin/desktop/app/view/customviews/InputField.h"

class LoginEmailViewController : public LoginScreen {
 public:
  LoginEmailViewController();
  ~LoginEmailViewController() override;
  void setViewModel(std::shared_ptr<ProvisioningViewModel> model) override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void continueButtonClicked();

  InputField *emailField;
  QPushButton *continueButton;
  QLabel *acceptTermsText;

 private:
  void enableControls();
};

class LoginEmailHelpViewController : public QDialog {
 public:
  explicit LoginEmailHelpViewController(QWidget *parent);
  // Names the address as it stands at the first opening.
  void setViewModel(std::shared_ptr<ProvisioningViewModel> model) { viewModel_ = std::move(model); }
  void open() override;
  void retypeEmailButtonClicked();
  void resendEmailButtonClicked();
  void backClicked();

  QLabel *emailUsed;
  QPushButton *backButton, *retypeButton, *resendButton;
  std::function<void()> returnFocusCallback;

 private:
  std::shared_ptr<ProvisioningViewModel> viewModel_;
  bool loaded_ = false;
};
