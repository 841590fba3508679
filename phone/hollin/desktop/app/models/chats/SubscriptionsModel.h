#pragma once
// Counts how many parts of the user interface want each conversation, asks
// the core to subscribe at the first reference and to unsubscribe at the
// last, keeps a chat model for every wanted conversation the core lists,
// and runs the callbacks waiting for a conversation once its model exists.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class SubscriptionsModel {
 public:
  enum class SubscriptionsProperties { Initialised = 0, Conversations = 1 };
  using Loaded = std::function<void(const std::shared_ptr<ChatModel> &)>;

  Event<SubscriptionsProperties> propertyChanged;
  bool initialised = false;
  std::map<std::string, std::shared_ptr<ChatModel>> conversations;
  std::map<std::string, int64_t> subscriptions;
  // Every callback waiting for its conversation, each holding one reference.
  std::map<std::string, std::vector<Loaded>> promisedSubscriptions;
  int64_t counter = -1;

  // Main queue. The core is told on the conversation queue, in order.
  void subscribe(const std::string &convid);
  void unsubscribe(const std::string &convid);
  void subscribe(const std::string &convid, Loaded whenLoaded);
  void consumeState(const State::IM &im);
  void reset();

 private:
  void updateSubscriptions(const std::vector<State::IM::Conversation> &list);
  static void cutOff(ChatModel &model);
};
