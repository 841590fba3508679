#pragma once
// What every conversation's detail sidebar shows at its top (title, mute
// state, avatar) and who the signed-in user is among its members, kept
// current from the conversation's models. The sidebar hears of changes
// only through broadcasts whose sender is this view model and whose user
// information holds "convid". Commands caused by the user leave through
// one serial queue, so they reach the core in the order of the clicks.

#include <memory>
#include <string>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

class ViewController;
struct UserNumber;

// Where the sidebars start calls: the program gives the one that hands them
// to the call screens; without one a call is logged and dropped.
class DetailSidebarCalls {
 public:
  virtual ~DetailSidebarCalls() = default;
  // A member of a group, found in the conversation `convid` at `memberIndex`.
  virtual void callMember(const std::string &convid, int64_t memberIndex, const std::string &userUid,
                          bool audioOnly) = 0;
  // A number of a one-to-one partner, as the core gave it.
  virtual void callNumber(const UserNumber &number, bool audioOnly) = 0;
};

class DetailSidebarViewModel {
 public:
  static constexpr uint32_t conversationMuted = 1u << 3;
  static constexpr uint32_t memberSelf = 1u << 3;

  DetailSidebarViewModel(std::shared_ptr<MembersModel> model, std::shared_ptr<ChatModel> chatModel,
                         std::shared_ptr<DetailSidebarCalls> calls);
  virtual ~DetailSidebarViewModel() = default;
  DetailSidebarViewModel(const DetailSidebarViewModel &) = delete;
  DetailSidebarViewModel &operator=(const DetailSidebarViewModel &) = delete;

  virtual void modelChanged(MembersModel::MembersProperties property);
  virtual void chatModelChanged(ChatModel::ChatProperties property);
  // Asks the core to invert the mute state read now; the state itself
  // follows the core's next detail.
  void toggleMute();

  const std::string &chatTitle() const { return chatTitle_; }
  bool isMuted() const { return isMuted_; }
  const std::shared_ptr<Avatar> &avatar() const { return avatar_; }
  // The call starter; none: calls are logged and dropped.
  const std::shared_ptr<DetailSidebarCalls> &calls() const { return calls_; }

  // The queue every sidebar's commands leave through, in click order.
  static SerialQueue &commandQueue();

  std::shared_ptr<MembersModel> model;
  std::shared_ptr<ChatModel> chatModel;
  bool initialised = false;
  const std::string convid;
  std::string ownUserUid;
  // Kept for the owner.
  std::weak_ptr<ViewController> mainViewController;

 protected:
  void setChatTitle(std::string title);
  void setIsMuted(bool muted);
  void setAvatar(std::shared_ptr<Avatar> avatar);
  // The broadcast with this view model as sender and {"convid": convid}.
  void post(const TypedNotificationName<ChatChange> &name);
  // Sends from the command queue; the reply is not looked at.
  template <class Command>
  static void send(Command command) {
    commandQueue().async([command = std::move(command)] { (void)command.send(); });
  }

 private:
  std::string chatTitle_;
  bool isMuted_ = false;
  std::shared_ptr<Avatar> avatar_;
  std::shared_ptr<DetailSidebarCalls> calls_;
};
