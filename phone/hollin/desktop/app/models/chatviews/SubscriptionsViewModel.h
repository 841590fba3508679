#pragma once
// The one way a screen opens a conversation: a subscriber asks for a
// conversation, the subscriptions model takes one reference for it, and
// the subscriber is told once the conversation's chat view model is ready.
// A subscriber moving to another conversation keeps the one it has until
// the new one is ready.

#include <map>
#include <memory>
#include <string>

#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionDelegate.h"

class SubscriptionsViewModel : public std::enable_shared_from_this<SubscriptionsViewModel> {
 public:
  explicit SubscriptionsViewModel(std::shared_ptr<SubscriptionsModel> model, ChatCallStarters calls = {})
      : model(std::move(model)), calls_(std::move(calls)) {}

  void subscribe(const std::string &convid, const std::shared_ptr<SubscriptionDelegate> &sender);
  void unsubscribe(const std::shared_ptr<SubscriptionDelegate> &sender);
  void chatViewModelLoaded(const std::string &convid);
  void modelChanged(SubscriptionsModel::SubscriptionsProperties property);
  void removeAll();

  std::shared_ptr<SubscriptionsModel> model;
  bool initialised = false;
  std::map<std::string, std::shared_ptr<ChatViewModel>> chatViewModels;
  std::map<int64_t, std::shared_ptr<SubscriptionDelegate>> delegates;
  std::map<int64_t, std::string> subscriptions;
  std::map<int64_t, std::string> requestedChats;

 private:
  void completeSubscription(const std::string &convid, int64_t subId);
  // Given to every chat view model made here.
  ChatCallStarters calls_;
};
