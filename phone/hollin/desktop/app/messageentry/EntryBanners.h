#pragma once
// The two banners shown in place of the entry where the user may not
// write: rejoining a public group left, and the reason messages are off
// (messaging disabled, or a private group left).

#include <QWidget>

#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"

class QLabel;
class QPushButton;

class RejoinGroupController : public QWidget, public MessageBoxController {
  Q_OBJECT
 public:
  static constexpr int bannerHeight = 54;
  explicit RejoinGroupController(QWidget *parent = nullptr);
  void setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) override { viewModel_ = viewModel; }
  std::shared_ptr<MessageEntryViewModel> viewModel() const override { return viewModel_.lock(); }
  QPushButton *rejoinButton() const { return rejoinButton_; }
  // Sends "im_join_conversation" off the GUI thread; the banner stays until
  // the core reports the user back.
  void rejoin();

 private:
  QPushButton *rejoinButton_;
  std::weak_ptr<MessageEntryViewModel> viewModel_;
};

class MessageDisabledController : public QWidget, public MessageBoxController {
  Q_OBJECT
 public:
  explicit MessageDisabledController(QWidget *parent = nullptr);
  void setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) override;
  std::shared_ptr<MessageEntryViewModel> viewModel() const override { return viewModel_.lock(); }
  QLabel *message() const { return message_; }
  void updateMessage();

 private:
  QLabel *message_;
  std::weak_ptr<MessageEntryViewModel> viewModel_;
};
