#pragma once
// One subscribed conversation: its detail as the core last reported it,
// its members, and one event per aspect that changed. Whenever the core's
// change sequence for it grows, the detail and the changed members are
// fetched on the conversation queue and taken back on the main queue.

#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/models/chats/MembersModel.h"
#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class ChatModel : public std::enable_shared_from_this<ChatModel> {
 public:
  enum class ChatProperties {
    Initialised = 0,
    Title,
    Description,
    ActiveMemberCount,
    Flags,
    MemberFlags,
    ChatConference,
    Typing,
    Presence,
    PermittedActions,
    DuologuePartnerDetails,
    DoNotDisturb,
    Avatar,
  };

  static std::shared_ptr<ChatModel> create(std::string convid);

  Event<ChatProperties> propertyChanged;
  const std::string convid;
  std::optional<IMDetail> detail;
  std::shared_ptr<MembersModel> membersModel;
  bool isDuologue = false;
  int64_t changeSeq = 0;

  bool initialised() const { return initialised_; }
  void setInitialised(bool value);
  int64_t activeMemberCount() const { return activeMemberCount_; }
  void setActiveMemberCount(int64_t value);

  // Main queue. The fetch runs on the conversation queue; its result is
  // taken on the main queue unless the model has gone meanwhile.
  void consumeState(const State::IM::Conversation &conversation);
  // Main queue: what a fetch brought (none: the detail did not come).
  void consumeFetch(const std::optional<IMDetail> &fetched, const MembersFetch &members);

 private:
  explicit ChatModel(std::string id) : convid(std::move(id)) {}
  bool initialised_ = false;
  int64_t activeMemberCount_ = 0;
};
