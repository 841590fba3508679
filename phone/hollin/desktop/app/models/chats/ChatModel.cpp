/*
 * Turns a newer change sequence into a fetched detail, merged members and change events.
 * consumeState hands the requests to the conversation queue; the answer hops back to the main
 * queue, where consumeFetch compares it with the stored detail, replaces that and raises the
 * differences. The setters stay silent when the value is unchanged.
 */
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

#include <vector>

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

std::shared_ptr<ChatModel> ChatModel::create(std::string convid) {
  // The members model needs a shared pointer to its chat, which does not exist while the
  // constructor runs, hence the second step. The constructor is private, so std::make_shared
  // cannot call it.
  std::shared_ptr<ChatModel> model(new ChatModel(std::move(convid)));
  model->membersModel = std::make_shared<MembersModel>(model->convid, model);
  return model;
}

void ChatModel::setInitialised(bool value) {
  if (value == initialised_) return;
  initialised_ = value;
  propertyChanged.raise(ChatProperties::Initialised);
}

void ChatModel::setActiveMemberCount(int64_t value) {
  if (value == activeMemberCount_) return;
  activeMemberCount_ = value;
  propertyChanged.raise(ChatProperties::ActiveMemberCount);
}

void ChatModel::consumeState(const State::IM::Conversation &conversation) {
  const int64_t s = conversation.changeSeq;
  // With 5 stored, a repeated 5 or a late 4 stops here and 6 fetches. The stored value starts at
  // 0, so a sequence of 0 fetches nothing.
  if (changeSeq >= s) return;
  logInfo("MODEL", "consumeState",
          "Chat " + convid + " (" + (detail ? detail->title : std::string()) + ") consuming state (seq: " +
              std::to_string(s) + ")");
  // Not asked again for this sequence, whatever the fetch brings.
  changeSeq = s;
  // Held weakly, so a pending fetch does not keep a dropped chat alive; the members model is held
  // strongly because fetch() runs on it.
  std::weak_ptr<ChatModel> weak = weak_from_this();
  std::shared_ptr<MembersModel> members = membersModel;
  std::string id = convid;
  conversationQueue().async([weak, members, id] {
    std::optional<IMDetail> fetched = ImDetailRequest(id).send();
    MembersFetch got;
    if (fetched) got = members->fetch(*fetched);
    MainQueue::shared().async([weak, fetched = std::move(fetched), got = std::move(got)] {
      if (std::shared_ptr<ChatModel> model = weak.lock()) model->consumeFetch(fetched, got);
    });
  });
}

namespace {

bool avatarsDiffer(const std::shared_ptr<Avatar> &a, const std::shared_ptr<Avatar> &b) { return !sameAvatar(a, b); }

}  // namespace

void ChatModel::consumeFetch(const std::optional<IMDetail> &fetched, const MembersFetch &members) {
  if (!fetched) {
    logInfo("ECAPI", "consumeState", "Failed to get IMDetail for " + convid);
    return;
  }
  const IMDetail &d = *fetched;
  // The members' events come while the old detail is still current.
  membersModel->consumeFetch(members);
  // Gathered against the old detail but raised after it is replaced, so handlers read the new
  // values. The first detail has nothing to compare with and leaves this empty.
  std::vector<ChatProperties> changed;
  if (detail) {
    const IMDetail &o = *detail;
    if (o.title != d.title) changed.push_back(ChatProperties::Title);
    if (o.description != d.description) changed.push_back(ChatProperties::Description);
    if (avatarsDiffer(o.avatar, d.avatar)) changed.push_back(ChatProperties::Avatar);
    if (o.flags != d.flags) changed.push_back(ChatProperties::Flags);
    if (o.memberFlags != d.memberFlags) changed.push_back(ChatProperties::MemberFlags);
    if (o.conference.has_value() != d.conference.has_value()) changed.push_back(ChatProperties::ChatConference);
    if (o.typing != d.typing) changed.push_back(ChatProperties::Typing);
    if (d.other) {
      // A partner missing from the old detail counts as having no presence and no end time.
      const std::optional<uint32_t> oldPresence = o.other ? o.other->imPresence : std::nullopt;
      if (oldPresence != d.other->imPresence) changed.push_back(ChatProperties::Presence);
      if (!o.other || o.other->changeSeq < d.other->changeSeq)
        changed.push_back(ChatProperties::DuologuePartnerDetails);
      const std::optional<uint64_t> oldDnd = o.other ? o.other->dndEndTime : std::nullopt;
      if (oldDnd != d.other->dndEndTime) changed.push_back(ChatProperties::DoNotDisturb);
    }
    if (o.permittedActions != d.permittedActions) changed.push_back(ChatProperties::PermittedActions);
  }
  detail = d;
  isDuologue = d.other.has_value();
  for (ChatProperties p : changed) propertyChanged.raise(p);
  // Remains false until a fetch has brought at least one member, even when the detail is already
  // there.
  setInitialised(membersModel->initialised);
}
