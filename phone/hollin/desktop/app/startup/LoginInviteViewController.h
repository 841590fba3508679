#pragma once
// The invitations page after a new organisation: addresses as chips in one
// token field (commas, spaces and Return end a token), a name without "@"
// completed with the organisation's domain, and Next sending the tokens
// that look like addresses with "pasta_invite" (an empty list is fine).

#include <QCompleter>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStringListModel>

#include "phone/hollin/desktop/app/startup/LoginScreen.h"
#include "phone/hollin/desktop/app/view/customviews/ChipField.h"

class LoginInviteViewController : public LoginScreen {
 public:
  LoginInviteViewController();
  void setViewModel(std::shared_ptr<ProvisioningViewModel> model) override;
  void segueDidFinish() override;
  void enableInput() override;
  void disableInput() override;
  void nextButtonClicked();
  // The field's tokens in order, the one being typed last.
  QStringList tokens() const;

  QLabel *subtitle, *tip;
  ChipField *emailEntryField;
  QCompleter *completer;
  QPushButton *nextButton;

 private:
  void typed(const QString &text);
  void offerCompletion();
  void takeCompletion(const QString &completion);
  // Makes chips of what is typed; `all`: the last part too, else only the
  // parts a separator has ended.
  void tokenize(bool all);
  void showTokens();
  QStringList tokens_;
  QStringListModel *completions_;
};
