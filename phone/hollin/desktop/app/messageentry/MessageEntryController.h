#pragma once
// The plain message entry: the field, the attach button (shown only where
// the conversation takes files) and the emoji button. Return sends the
// text through the view model's queue; Shift- or Alt-Return breaks the line.

#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

class BoxButton;

class MessageEntryController : public MessageEntry {
  Q_OBJECT
 public:
  explicit MessageEntryController(QWidget *parent = nullptr);
  BoxButton *attachButton() const { return attachButton_; }
  void sendMessage() override;
  void attachClicked();
  // The file panel; tests give their own chooser.
  std::function<QString(QWidget *)> chooseFile;

 protected:
  void bindViewModel() override;
  void showEvent(QShowEvent *event) override;

 private:
  BoxButton *attachButton_ = nullptr;
};
