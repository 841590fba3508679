#pragma once
// The conversation header's view model: the title, the one-line subtitle
// (presence, last-seen time, typing notice or member count), the favourite
// flag and the avatar of the open conversation, each change broadcast with
// this view model as sender and {"convid"}; and the header's actions: a
// call, the favourite toggle and, in a group, meet now. The values change
// only on the main queue, in modelChanged(); the commands leave from global
// queues and the view model waits for the core's state to report their
// effect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

// Where the header starts calls: the program gives the one that hands them
// to the call screens; without one a call is logged and dropped.
class TopbarCalls {
 public:
  virtual ~TopbarCalls() = default;
  virtual void callMember(const std::string &convid, uint32_t memberIndex, bool audioOnly) = 0;
  virtual void callConference(uint32_t conferenceId, bool audioOnly) = 0;
};

class TopbarViewModel {
 public:
  static constexpr uint32_t conversationFavourite = 0x10;
  static constexpr uint32_t entityRoomSystem = 2;

  virtual ~TopbarViewModel() = default;
  TopbarViewModel(const TopbarViewModel &) = delete;
  TopbarViewModel &operator=(const TopbarViewModel &) = delete;

  virtual void modelChanged(ChatModel::ChatProperties property);
  virtual void makeCall(bool audioOnly) = 0;
  // Asks the core to invert the favourite state read now; the flag itself
  // follows the core's next detail.
  void toggleFavourite();

  const std::string &title() const { return title_; }
  const std::string &subtitle() const { return subtitle_; }
  bool isFavourite() const { return isFavourite_; }
  const std::shared_ptr<Avatar> &avatar() const { return avatar_; }
  // Every assignment broadcasts, also of the value already held.
  void setTitle(std::string title);
  void setSubtitle(std::string subtitle);

  std::shared_ptr<ChatModel> model;
  bool initialised = false;

 protected:
  TopbarViewModel(std::shared_ptr<ChatModel> model, std::shared_ptr<TopbarCalls> calls);
  void post(const TypedNotificationName<ChatChange> &name);
  // The call starter; logs and answers none without.
  std::shared_ptr<TopbarCalls> calls(const char *function) const;

  std::string title_;
  std::string subtitle_;
  bool isFavourite_ = false;
  std::shared_ptr<Avatar> avatar_;
  std::shared_ptr<TopbarCalls> calls_;
};

class DuologueTopbarViewModel : public TopbarViewModel {
 public:
  // The presence texts read the clock given; empty: the system's.
  explicit DuologueTopbarViewModel(std::shared_ptr<ChatModel> model, std::shared_ptr<TopbarCalls> calls = nullptr,
                                   DateHelper::Clock clock = {});

  void modelChanged(ChatModel::ChatProperties property) override;
  void makeCall(bool audioOnly) override;
  void renderStatusText();
  std::string presenceText() const;

  bool displayingTyping = false;

 private:
  DateHelper::Clock clock_;
};

class GroupTopbarViewModel : public TopbarViewModel {
 public:
  explicit GroupTopbarViewModel(std::shared_ptr<ChatModel> model, std::shared_ptr<TopbarCalls> calls = nullptr);

  void modelChanged(ChatModel::ChatProperties property) override;
  // Joins the group's meeting, with video whatever the flag says.
  void makeCall(bool audioOnly) override;
  void meetNow();

  bool hasActiveMeeting() const { return hasActiveMeeting_; }
  // Every assignment broadcasts "meetingActiveStatusChanged".
  void setHasActiveMeeting(bool value);

  std::string conferenceDn;
  uint32_t conferenceId = 0;
  bool displayingTyping = false;

 private:
  // The names of the typing members, in the core's order.
  std::vector<QString> typingNames() const;
  bool hasActiveMeeting_ = false;
};

// The header's texts, shared with its tests.
namespace TopbarTexts {
std::string memberCount(int64_t count);
// The notice of who is typing: the first two names and how many more.
std::string typing(const std::vector<QString> &names);
// "Last seen" of an instant in seconds since 1970, by the local calendar.
std::string lastSeen(int64_t secondsSince1970, const QDateTime &now);
}  // namespace TopbarTexts
