/*
 * Ties reference counts, chat models and waiting callbacks to the states the core reports.
 * subscribe and unsubscribe change the counts and queue commands; consumeState then creates or
 * drops models, passes them their entries, runs the callbacks whose model now exists and
 * broadcasts the list. Handlers and callbacks may call back into this class, so loops that run
 * them walk copies and look entries up again.
 */
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

void SubscriptionsModel::subscribe(const std::string &convid) {
  auto it = subscriptions.find(convid);
  if (it != subscriptions.end()) {
    logInfo("MODEL", "subscribe(to:)",
            convid + ": refcount " + std::to_string(it->second) + " -> " + std::to_string(it->second + 1));
    it->second++;
    return;
  }
  logInfo("MODEL", "subscribe(to:)", "No subscribers to " + convid + ". Subscribing");
  subscriptions[convid] = 1;
  // Queued on the same serial queue as the detail fetches, so the subscription is sent before a
  // fetch that a later state starts.
  conversationQueue().async([convid] { SubscribeCommand(convid).send(); });
}

void SubscriptionsModel::unsubscribe(const std::string &convid) {
  auto it = subscriptions.find(convid);
  if (it == subscriptions.end()) {
    logInfo("MODEL", "unsubscribe(from:)", "No subscriptions to " + convid + ". Ignoring");
    return;
  }
  if (it->second <= 1) {
    logInfo("MODEL", "unsubscribe(from:)", "No more subscribers to " + convid + ", unsubscribing");
    // Only the count goes here; the chat model stays in conversations until a state no longer
    // lists it.
    subscriptions.erase(it);
    conversationQueue().async([convid] { UnsubscribeCommand(convid).send(); });
    return;
  }
  logInfo("MODEL", "unsubscribe(from:)",
          convid + ": refcount " + std::to_string(it->second) + " -> " + std::to_string(it->second - 1));
  it->second--;
}

void SubscriptionsModel::subscribe(const std::string &convid, Loaded whenLoaded) {
  subscribe(convid);
  auto it = conversations.find(convid);
  if (it != conversations.end()) {
    // The copy keeps the model alive should the callback empty the map.
    std::shared_ptr<ChatModel> model = it->second;
    whenLoaded(model);
    // The reference covers just the callback. One that wants to keep the conversation subscribes
    // itself: the count goes 1, 2 and back to 1, and no unsubscribe command is sent.
    unsubscribe(convid);
    return;
  }
  // Each waiting callback keeps its own reference until it runs.
  promisedSubscriptions[convid].push_back(std::move(whenLoaded));
}

void SubscriptionsModel::cutOff(ChatModel &model) {
  // Others may still hold the shared models after they leave the map; removing the handlers keeps
  // late fetch results from reaching the old observers.
  model.membersModel->propertyChanged.removeAllHandlers();
  model.propertyChanged.removeAllHandlers();
}

void SubscriptionsModel::updateSubscriptions(const std::vector<State::IM::Conversation> &list) {
  for (const State::IM::Conversation &entry : list) {
    const std::string &c = entry.convid;
    // Skips conversations that already have a model and those nobody has asked for.
    if (conversations.count(c) || !subscriptions.count(c)) continue;
    conversations[c] = ChatModel::create(c);
    propertyChanged.raise(SubscriptionsProperties::Conversations);
    logInfo("MODEL", "updateSubscriptions(using:)", "Added new conversation with id " + c + " to subs");
  }
  // The ids are copied because handlers of the event below may change the map while it is walked.
  // A conversation subscribed to but not yet listed has no model, so this pass leaves its count
  // alone.
  std::vector<std::string> keys;
  for (const auto &[c, model] : conversations) keys.push_back(c);
  for (const std::string &c : keys) {
    bool listed = false;
    for (const State::IM::Conversation &entry : list) listed = listed || entry.convid == c;
    if (listed) continue;
    logInfo("MODEL", "updateSubscriptions(using:)", "Removing subscription to chat with convid " + c);
    auto it = conversations.find(c);
    if (it == conversations.end()) continue;
    cutOff(*it->second);
    conversations.erase(it);
    propertyChanged.raise(SubscriptionsProperties::Conversations);
    auto count = subscriptions.find(c);
    if (count != subscriptions.end()) {
      logWarning("MODEL", "updateSubscriptions(using:)",
                 "Chat " + c + " has a refCount of " + std::to_string(count->second) + ", but is being removed!");
      // The remaining references go with the model, so a later unsubscribe by one of their holders
      // finds no count and is ignored.
      subscriptions.erase(count);
    }
  }
}

void SubscriptionsModel::consumeState(const State::IM &im) {
  // With 7 stored, another 7 or a late 6 is ignored and 8 is taken.
  if (counter >= im.counter) return;
  counter = im.counter;
  updateSubscriptions(im.conversations);
  // A handler may change the map: walk a copy.
  std::map<std::string, std::shared_ptr<ChatModel>> models = conversations;
  for (const auto &[c, model] : models)
    for (const State::IM::Conversation &entry : im.conversations)
      if (entry.convid == c) {
        model->consumeState(entry);
        break;
      }
  std::vector<std::string> waiting;
  for (const auto &[c, callbacks] : promisedSubscriptions) waiting.push_back(c);
  for (const std::string &c : waiting) {
    auto model = conversations.find(c);
    auto promised = promisedSubscriptions.find(c);
    if (model == conversations.end() || promised == promisedSubscriptions.end()) continue;
    std::shared_ptr<ChatModel> loaded = model->second;
    std::vector<Loaded> callbacks = std::move(promised->second);
    // The callbacks are moved out and their entry erased before they run, so one that subscribes
    // or resets does not disturb the list being walked.
    promisedSubscriptions.erase(promised);
    for (const Loaded &callback : callbacks) {
      logInfo("MODEL", "consumeState", "Resolving promise: conversation " + c + " loaded");
      // The model exists, but its detail may still be on the way, as consumeState above merely
      // queues the fetch.
      callback(loaded);
      unsubscribe(c);
    }
  }
  JsonListBuilder listed;
  // Lists the whole state, including conversations without a subscription.
  for (const State::IM::Conversation &entry : im.conversations)
    listed.addObject().set("id", entry.convid).set("change_seq", entry.changeSeq);
  if (std::optional<std::string> text = dataToJson(listed))
    broadcast(Broadcasts::jsNewState(), ChatListState{im.counter, std::move(*text)});
  initialised = true;
}

void SubscriptionsModel::reset() {
  // Handlers are cut off before the maps are cleared, so models still held elsewhere fall silent.
  // Waiting callbacks are dropped without being run.
  for (const auto &[c, model] : conversations) cutOff(*model);
  subscriptions.clear();
  conversations.clear();
  propertyChanged.raise(SubscriptionsProperties::Conversations);
  promisedSubscriptions.clear();
  // Back below zero, so a state whose counter restarts at 0 is accepted.
  counter = -1;
}
