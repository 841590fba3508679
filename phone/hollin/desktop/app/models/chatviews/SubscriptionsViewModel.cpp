/*
 * Matches subscribers, known by their number, with conversations whose chat view models may not be
 * ready yet. subscribe asks the model for the conversation, then completes at once or parks the
 * request in requestedChats until chatViewModelLoaded picks it up; both ways end in
 * completeSubscription, which records it in subscriptions. modelChanged keeps chatViewModels in
 * step with the model's conversations. A subscriber has at most one current and one pending
 * conversation.
 */
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"

#include <vector>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {
constexpr const char *tag = "VIEWMODEL";
}

// Say subscriber 7 shows A and waits for B. Asking for B again changes nothing; asking for A only
// gives up B; asking for C gives up B and waits for C while A stays current. The sender is stored
// only when its id is new, so a later object with the same id does not replace it.
void SubscriptionsViewModel::subscribe(const std::string &convid, const std::shared_ptr<SubscriptionDelegate> &sender) {
  const int64_t id = sender->subId();
  if (!delegates.count(id)) {
    delegates[id] = sender;
  } else {
    auto pending = requestedChats.find(id);
    if (pending != requestedChats.end() && pending->second == convid) return;
    auto current = subscriptions.find(id);
    if (current != subscriptions.end() && current->second == convid) {
      if (pending != requestedChats.end()) {
        // Copied before the erase, which destroys the string that pending points to.
        std::string dropped = pending->second;
        requestedChats.erase(pending);
        model->unsubscribe(dropped);
      }
      return;
    }
  }
  logInfo(tag, "subscribe(to:sender:)", "View " + sender->subName() + " wants to see " + convid);
  auto pending = requestedChats.find(id);
  if (pending != requestedChats.end()) {
    std::string dropped = pending->second;
    requestedChats.erase(pending);
    model->unsubscribe(dropped);
  }
  model->subscribe(convid);
  auto vm = chatViewModels.find(convid);
  if (vm != chatViewModels.end() && vm->second->initialised) {
    logInfo(tag, "subscribe(to:sender:)", "View model is already ready. Telling view");
    completeSubscription(convid, id);
    return;
  }
  if (vm != chatViewModels.end()) logInfo(tag, "subscribe(to:sender:)", "View model is not initialised yet, wait for it");
  requestedChats[id] = convid;
}

void SubscriptionsViewModel::completeSubscription(const std::string &convid, int64_t subId) {
  auto it = delegates.find(subId);
  if (it == delegates.end()) {
    logError(tag, "completeSubscription(for:subId:)", "Given owner not in the current list of owners!");
    return;
  }
  // Holds its own reference, as the callback below may call unsubscribe, which erases the delegate
  // from the map.
  std::shared_ptr<SubscriptionDelegate> delegate = it->second;
  logInfo(tag, "completeSubscription(for:subId:)",
          "Telling " + delegate->subName() + " subscription completed for " + convid);
  // The map is updated before the callback, so a subscribe made from inside it is compared with
  // the new conversation, not the one just given up.
  auto earlier = subscriptions.find(subId);
  if (earlier != subscriptions.end() && earlier->second != convid) model->unsubscribe(earlier->second);
  subscriptions[subId] = convid;
  delegate->subscriptionCompleted(convid);
}

void SubscriptionsViewModel::chatViewModelLoaded(const std::string &convid) {
  logInfo(tag, "chatViewModelLoaded(convid:)", "Chat loaded with convid " + convid);
  if (!chatViewModels.count(convid)) {
    logError(tag, "chatViewModelLoaded(convid:)", "Could not find chat view model for " + convid);
    return;
  }
  // Gathered first because the loop below erases from requestedChats, and a callback that
  // subscribes again may change it too; either could invalidate an iterator over the map.
  std::vector<int64_t> waiting;
  for (const auto &[id, c] : requestedChats)
    if (c == convid) waiting.push_back(id);
  if (waiting.empty()) {
    logInfo(tag, "chatViewModelLoaded(convid:)", "Subscriptions viewmodel did not expect chat " + convid);
    return;
  }
  for (int64_t id : waiting) {
    requestedChats.erase(id);
    completeSubscription(convid, id);
  }
}

// With A current and B pending, both go back to the model. An id with neither just loses its
// delegate, if it has one.
void SubscriptionsViewModel::unsubscribe(const std::shared_ptr<SubscriptionDelegate> &sender) {
  const int64_t id = sender->subId();
  const std::string name = sender->subName();
  logInfo(tag, "unsubscribe(sender:)", "View " + name + " wants to unsubscribe");
  auto current = subscriptions.find(id);
  if (current != subscriptions.end()) {
    std::string convid = current->second;
    logInfo(tag, "unsubscribe(sender:)", "View " + name + " has subscription to " + convid);
    subscriptions.erase(current);
    model->unsubscribe(convid);
  }
  auto pending = requestedChats.find(id);
  if (pending != requestedChats.end()) {
    std::string convid = pending->second;
    logInfo(tag, "unsubscribe(sender:)", "View " + name + " has pending subscription to " + convid);
    requestedChats.erase(pending);
    model->unsubscribe(convid);
  }
  delegates.erase(id);
}

void SubscriptionsViewModel::modelChanged(SubscriptionsModel::SubscriptionsProperties property) {
  if (property != SubscriptionsModel::SubscriptionsProperties::Conversations) return;
  for (const auto &[convid, chat] : model->conversations) {
    if (chatViewModels.count(convid)) continue;
    logInfo(tag, "modelChanged(property:)", "Creating chat view model for " + chat->convid);
    // shared_from_this needs this object to be owned by a shared_ptr already.
    auto vm = std::make_shared<ChatViewModel>(chat, shared_from_this(), calls_);
    chat->propertyChanged.addHandler(vm, &ChatViewModel::modelChanged);
    chatViewModels[convid] = vm;
  }
  for (auto it = chatViewModels.begin(); it != chatViewModels.end();) {
    if (model->conversations.count(it->first)) {
      ++it;
      continue;
    }
    logInfo(tag, "modelChanged(property:)", "Deleting view model for " + it->first);
    it = chatViewModels.erase(it);
  }
}

// Drops all four maps at once; no delegate is told and the model is not called.
void SubscriptionsViewModel::removeAll() {
  chatViewModels.clear();
  delegates.clear();
  subscriptions.clear();
  requestedChats.clear();
}
