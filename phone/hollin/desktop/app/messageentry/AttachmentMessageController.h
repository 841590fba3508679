#pragma once
// The attachment sheet: the file or picture waiting to be sent with its
// 120-point thumbnail, a close button, and the entry for the message that
// goes with it. One send sends the file and its message in one command; a
// file the core did not take stays in the sheet with a line saying so.

#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

class BoxButton;
class QHBoxLayout;
class QLabel;

class AttachmentMessageController : public MessageEntry {
  Q_OBJECT
 public:
  static constexpr int thumbnailSide = 120;
  explicit AttachmentMessageController(QWidget *parent = nullptr);
  QLabel *dialogTitle() const { return dialogTitle_; }
  BoxButton *sendButton() const { return sendButton_; }
  BoxButton *closeButton() const { return closeButton_; }
  QLabel *sendFailedText() const { return sendFailed_; }
  // The thumbnail shown, if any.
  QWidget *thumbnail() const;
  void sendMessage() override;
  void closeClicked();

 protected:
  void bindViewModel() override;

 private:
  void clearThumbnails();
  void addThumbnail(const Attachment &attachment);
  void sendCompleted(bool ok, const std::string &convid, const QString &message);
  QLabel *dialogTitle_ = nullptr;
  BoxButton *sendButton_ = nullptr;
  BoxButton *closeButton_ = nullptr;
  QLabel *sendFailed_ = nullptr;
  QHBoxLayout *thumbnailStackView_ = nullptr;
  QWidget *thumbnailRow_ = nullptr;
};
