#pragma once
// The invitations page after a new organisation: addresses as tokens in
// one field (commas and spaces end a token), a name without "@" completed
// with the organisation's domain, and Next sending the tokens that look
// like addresses with "pasta_invite" (an empty list is fine).

#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringListModel>

#include "phone/hollin/desktop/app/startup/LoginScreen.h"

class LoginInviteViewController : public LoginScreen {
 public:
  LoginInviteViewController();
  void setViewModel(std::shared_ptr<ProvisioningViewModel> model) override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void nextButtonClicked();
  // The token being typed: the text after the last separator.
  QString currentToken() const;

  QLabel *subtitle, *tip;
  QLineEdit *emailEntryField;
  QCompleter *completer;
  QPushButton *nextButton;

 private:
  void offerCompletion();
  void takeCompletion(const QString &completion);
  QStringListModel *completions_;
};
