/*
 * Keeps the sidebar's title, mute state and avatar in step with the chat model and announces
 * changes by broadcast. The constructor fills the fields directly and so announces nothing; later
 * events go through chatModelChanged to the setters, which store and post.
 */
#include "phone/hollin/desktop/app/models/chatscreens/DetailSidebarViewModel.h"

#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

SerialQueue &DetailSidebarViewModel::commandQueue() {
  // One queue for the whole program, never destroyed, so commands still pending at exit do not
  // meet a dead queue.
  static SerialQueue *queue = new SerialQueue("detail sidebar commands");
  return *queue;
}

DetailSidebarViewModel::DetailSidebarViewModel(std::shared_ptr<MembersModel> m, std::shared_ptr<ChatModel> chat,
                                               std::shared_ptr<DetailSidebarCalls> calls)
    : model(std::move(m)), chatModel(std::move(chat)), convid(model->convid), calls_(std::move(calls)) {
  const std::optional<IMDetail> &detail = chatModel->detail;
  isMuted_ = detail && (detail->flags & conversationMuted) != 0;
  chatTitle_ = detail ? detail->title : std::string();
  avatar_ = shownAvatar(convid, detail);
  for (const IMMembers::IMMember &member : model->members) {
    // Stays empty if no member carries the flag at this moment.
    if (member.flags & memberSelf) {
      ownUserUid = member.userUid;
      break;
    }
  }
  initialised = true;
}

void DetailSidebarViewModel::modelChanged(MembersModel::MembersProperties) {}

void DetailSidebarViewModel::chatModelChanged(ChatModel::ChatProperties property) {
  // ChatModel raises its detail events after storing the new detail, so this reads the new values.
  const std::optional<IMDetail> &detail = chatModel->detail;
  switch (property) {
    case ChatModel::ChatProperties::Title:
      setChatTitle(detail ? detail->title : std::string());
      break;
    case ChatModel::ChatProperties::Flags:
      if (detail) setIsMuted((detail->flags & conversationMuted) != 0);
      break;
    case ChatModel::ChatProperties::Avatar:
      setAvatar(shownAvatar(convid, detail));
      break;
    default:
      break;
  }
}

// Two clicks before the next detail arrives send the same value, since isMuted_ is not changed
// here.
void DetailSidebarViewModel::toggleMute() { send(SetMuteStatusCommand(convid, !isMuted_)); }

void DetailSidebarViewModel::setChatTitle(std::string title) {
  chatTitle_ = std::move(title);
  post(Broadcasts::detailSidebarTitleChanged());
}

void DetailSidebarViewModel::setIsMuted(bool muted) {
  // The Flags event covers all bits: going from 8 to 9 leaves the chat muted and posts nothing.
  if (muted == isMuted_) return;
  isMuted_ = muted;
  post(Broadcasts::chatMuteChanged());
}

void DetailSidebarViewModel::setAvatar(std::shared_ptr<Avatar> avatar) {
  bool changed = !sameAvatar(avatar_, avatar);
  // Stored even when it counts as the same, so the newest object is the one kept.
  avatar_ = std::move(avatar);
  if (changed) post(Broadcasts::avatarChanged());
}

void DetailSidebarViewModel::post(const TypedNotificationName<ChatChange> &name) {
  broadcastFrom(this, name, ChatChange{convid});
}
