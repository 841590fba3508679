/*
 * Decides what the message strip shows and sends what the user writes. The state and the
 * attachment permission are read from the detail at construction and again when modelChanged hears
 * of the first detail or new permissions. Typing notices and texts are handed to messageSendQueue,
 * so the network call does not run on the caller's thread.
 */
#include "phone/hollin/desktop/app/models/chatscreens/MessageEntryViewModel.h"

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

// convid is read from model because m has been moved from by then; this relies on model being
// declared before convid.
MessageEntryViewModel::MessageEntryViewModel(std::shared_ptr<ChatModel> m, Clock clock)
    : model(std::move(m)),
      convid(model->convid),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      typing_(
          [](const SetTypingCommand &command) {
            // Waits on the strip's queue, never on the GUI thread.
            SetTypingCommand copy = command;
            // The command is a reference that may end before the job runs, so the job owns a copy.
            messageSendQueue().async([copy] { (void)copy.send(); });
          },
          [this] { return clock_(); }) {
  state = stateFromDetail();
  attachmentsEnabled = model->detail && (model->detail->permittedActions & mayUpload) != 0;
}

// Membership is tested first, then the disabled flag, then the permission. Absent member flags
// count as 0, which reads as having left.
MessageEntryState MessageEntryViewModel::stateFromDetail() const {
  if (!model->detail) return MessageEntryState::hidden;
  const IMDetail &d = *model->detail;
  if (d.memberFlags.value_or(0) & memberActive) {
    if (d.flags & flagMessagingDisabled) return MessageEntryState::disabled;
    return (d.permittedActions & mayMessage) ? MessageEntryState::visible : MessageEntryState::hidden;
  }
  return (d.flags & flagPublic) ? MessageEntryState::leftPublicGroup : MessageEntryState::leftPrivateGroup;
}

void MessageEntryViewModel::modelChanged(ChatModel::ChatProperties property) {
  if (property != ChatModel::ChatProperties::Initialised && property != ChatModel::ChatProperties::PermittedActions)
    return;
  if (!model->detail) return;
  // Each field is written before its own broadcast, so a listener reads the new value.
  state = stateFromDetail();
  broadcastFrom(this, Broadcasts::shouldShowMessageEntryChanged(), ChatChange{convid});
  attachmentsEnabled = (model->detail->permittedActions & mayUpload) != 0;
  broadcastFrom(this, Broadcasts::showHideAttachments(), ChatChange{convid});
}

void MessageEntryViewModel::setSavedMessage(std::string text) {
  savedMessage_ = std::move(text);
  updateTyping();
}

void MessageEntryViewModel::updateTyping() { typing_.textChanged(convid, savedMessage_.empty()); }

void MessageEntryViewModel::setAttachment(std::shared_ptr<Attachment> attachment) {
  attachment_ = std::move(attachment);
  broadcastFrom(this, Broadcasts::attachmentOpened(), ChatChange{convid});
}

// The job carries its own id and text. The closing broadcast is posted whatever send returned, and
// names no sender, so it needs no view model.
void MessageEntryViewModel::sendText(const std::string &text) {
  std::weak_ptr<MessageEntryViewModel> weak = weak_from_this();
  std::string id = convid;
  messageSendQueue().async([weak, id, text] {
    // Only asks: holding the view model here could end it off the GUI thread.
    if (weak.expired()) {
      logWarning("VIEW", "sendMessage()", "Dropped a message for " + id + ": its conversation has gone");
      return;
    }
    (void)SendMessageCommand(id, text).send();
    MainQueue::shared().async([id] { broadcast(Broadcasts::messageCommandSent(), ChatChange{id}); });
  });
}
