#pragma once
// The state behind one conversation's message strip: which of its four
// children shows (entry, attachment sheet, rejoin or disabled banner, or
// nothing), the unsent text, the typing notices, the file chosen for
// sending. Texts, files and typing notices leave through the strip's one
// serial queue, each with the conversation id taken when the user acted,
// so they reach the core in the user's order and in their conversation.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "phone/hollin/desktop/app/attachments/Attachment.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

enum class MessageEntryState { visible, hidden, disabled, leftPrivateGroup, leftPublicGroup };

class MessageEntryViewModel : public std::enable_shared_from_this<MessageEntryViewModel> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The bits of the detail the rules read.
  static constexpr uint32_t flagPublic = 1u << 2, flagMessagingDisabled = 1u << 7;
  static constexpr uint32_t memberActive = 1u << 2;
  static constexpr uint32_t mayMessage = 1u << 9, mayUpload = 1u << 20;

  // The typing rule reads the clock given; empty: the system's.
  explicit MessageEntryViewModel(std::shared_ptr<ChatModel> model, Clock clock = {});
  void modelChanged(ChatModel::ChatProperties property);
  MessageEntryState stateFromDetail() const;

  const std::string &savedMessage() const { return savedMessage_; }
  // Runs the typing update.
  void setSavedMessage(std::string text);
  const std::shared_ptr<Attachment> &attachment() const { return attachment_; }
  // Broadcasts attachmentOpened, also for none.
  void setAttachment(std::shared_ptr<Attachment> attachment);
  void updateTyping();
  // Queues "im_send_message" for this conversation; the job drops the text
  // with a log line when the conversation has gone by the time it runs.
  void sendText(const std::string &text);

  std::shared_ptr<ChatModel> model;
  const std::string convid;
  MessageEntryState state = MessageEntryState::hidden;
  bool attachmentsEnabled = false;
  bool initialised = false;
 private:
  Clock clock_;
  std::string savedMessage_;
  std::shared_ptr<Attachment> attachment_;
  TypingIndicator typing_;
};
