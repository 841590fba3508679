#pragma once
// The plain message entry: the field, the attach button (shown only where
// the conversation takes files) and the emoji button. Return sends the
// text through the view model's queue; Shift- or Alt-Return breaks the line.

#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

class BoxButton;

class MessageEntryController : public MessageEntry {
  Q_OBJECT
 public:
  using FileChooser = std::function<QString(QWidget *)>;
  // The attach button asks the chooser given for a file; empty: the file
  // panel.
  explicit MessageEntryController(FileChooser chooseFile = {}, QWidget *parent = nullptr);
  BoxButton *attachButton() const { return attachButton_; }
  void sendMessage() override;
  void attachClicked();

 protected:
  void bindViewModel() override;
  void showEvent(QShowEvent *event) override;

 private:
  FileChooser chooseFile_;
  BoxButton *attachButton_ = nullptr;
};
