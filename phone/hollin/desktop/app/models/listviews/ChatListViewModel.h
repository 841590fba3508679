#pragma once
// One sidebar list as its screen sees it: the rows rebuilt from the model's
// stubs, the selection that subscribes to the chosen conversation (making
// the one-to-one conversation of a recent call first when it has none),
// the conversation announced once ready, and the list's badge count.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chatviews/SubscriptionDelegate.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"
#include "phone/hollin/desktop/app/models/lists/ChatStubsModel.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"

class SubscriptionsViewModel;

class ChatListViewModel : public SubscriptionDelegate, public std::enable_shared_from_this<ChatListViewModel> {
 public:
  ChatListViewModel(std::shared_ptr<ChatStubsModel> model, MainWindowTab tabType);

  std::shared_ptr<ChatStubsModel> model;
  std::weak_ptr<SubscriptionsViewModel> subscriptionsViewModel;
  bool initialised = false;
  std::vector<std::shared_ptr<const ListEntry>> chatList;
  const MainWindowTab tabType;
  const TypedNotificationName<BadgeCount> &updateBadgeNotName;
  int64_t lastKnownTotalUnread = 0;

  const std::optional<uint64_t> &currentId() const { return currentId_; }
  void setCurrentId(std::optional<uint64_t> id);
  const std::optional<std::string> &convid() const { return convid_; }
  void setConvid(std::optional<std::string> convid);
  void announceCurrentChat();
  void modelChanged(ChatStubsModel::StubProperties property);
  // Sign-out: no rows, no selection, no conversation; nothing is released.
  void clear();

  int64_t subId() const override;
  std::string subName() const override { return model->typeName(); }
  void subscriptionCompleted(const std::string &convid) override;

 private:
  void subscribe(const std::string &convid);
  std::optional<uint64_t> currentId_;
  std::optional<std::string> convid_;
};
