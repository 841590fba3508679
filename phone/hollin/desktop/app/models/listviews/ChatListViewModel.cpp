/*
 * Turns the model's events into rows, and a selected row into a conversation to show. A selection
 * runs from setCurrentId through subscribe to subscriptionCompleted, which broadcasts the chat.
 * The selected row and the conversation are held apart, because a call row's id is not its
 * conversation's and a cleared selection leaves the conversation in place. The request that
 * creates a conversation runs on a global queue and hands its answer back to the main queue, where
 * the fields are changed.
 */
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
// The view model keeps the returned reference as a member, so the name must outlive it.
const TypedNotificationName<BadgeCount> &badgeName(ChatStubsModel::ChatListType type) {
  switch (type) {
    case ChatStubsModel::ChatListType::favourites: return Broadcasts::updateSidebarBadgeFavourites();
    case ChatStubsModel::ChatListType::calls: return Broadcasts::updateSidebarBadgeCalls();
    default: return Broadcasts::updateSidebarBadgeChats();
  }
}

std::string idText(const std::optional<uint64_t> &id) { return id ? std::to_string(*id) : "nil"; }
}  // namespace

// The badge name is taken from the member, not the parameter, which has been moved from by then.
// This relies on model being declared before updateBadgeNotName.
ChatListViewModel::ChatListViewModel(std::shared_ptr<ChatStubsModel> stubs, MainWindowTab tab)
    : model(std::move(stubs)), tabType(tab), updateBadgeNotName(badgeName(model->type)) {}

// Equal for equal list names within one run; std::hash promises nothing across runs, so the id
// must not be stored.
int64_t ChatListViewModel::subId() const { return static_cast<int64_t>(std::hash<std::string>()(model->typeName())); }

void ChatListViewModel::modelChanged(ChatStubsModel::StubProperties property) {
  using P = ChatStubsModel::StubProperties;
  if (property == P::chatStubs || property == P::callStubs) {
    chatList.clear();
    chatList.reserve(model->conversationStubs.size());
    // Taken once, so that all rows of a rebuild are measured against the same day.
    const ListDay day = ListDay::now();
    for (const SearchResults::Result &stub : model->conversationStubs) {
      if (property == P::chatStubs) {
        if (const auto *c = std::get_if<SearchResults::Conversation>(&stub))
          chatList.push_back(std::make_shared<ChatListEntry>(*c, day));
      } else if (const auto *c = std::get_if<SearchResults::Call>(&stub)) {
        chatList.push_back(std::make_shared<CallListEntry>(*c, day));
      }
    }
    // Sent after the rows are complete, so a listener that reads chatList finds the new ones.
    broadcastFrom(this, property == P::chatStubs ? Broadcasts::newChatStubs() : Broadcasts::newCallStubs());
  } else {
    initialised = model->initialised;
    logInfo("VIEWMODEL", "modelChanged(property:)",
            "Chat list \"" + model->typeName() + "\" " + (initialised ? "initialised" : "uninitialised"));
  }
  // Compared on either kind of event, and broadcast on a change only. The last known count starts
  // at 0, so a list with nothing unread sends no badge at first.
  if (model->unreadMessagesForSearchType != lastKnownTotalUnread) {
    lastKnownTotalUnread = model->unreadMessagesForSearchType;
    broadcastFrom(this, updateBadgeNotName, BadgeCount{lastKnownTotalUnread});
  }
}

void ChatListViewModel::setCurrentId(std::optional<uint64_t> id) {
  if (id == currentId_) return;
  logInfo("VIEW", "currentId",
          "Changed selection in " + model->typeName() + " list: " + idText(currentId_) + " -> " + idText(id));
  currentId_ = id;
  // Clearing the selection keeps the conversation, so announceCurrentChat can still announce it.
  if (!id) return;
  if (model->type != ChatStubsModel::ChatListType::calls) {
    const std::string text = std::to_string(*id);
    // Choosing 9, then nothing, then 9 again moves the selection but doesn't subscribe a second
    // time.
    if (text == convid_) return;
    convid_ = text;
    subscribe(text);
    return;
  }
  const CallListEntry *row = nullptr;
  for (const auto &entry : chatList)
    if (entry->id() == *id) {
      // A row that is not a call gives null here and is treated like an id that isn't in the list.
      row = dynamic_cast<const CallListEntry *>(entry.get());
      break;
    }
  if (!row) return;
  if (row->duologueId) {
    setConvid(row->duologueId);
  } else if (row->user_uid) {
    // The uid is copied and the view model held weakly, because the rows may be rebuilt, or the
    // list go away, while the request is out.
    std::weak_ptr<ChatListViewModel> weak = weak_from_this();
    std::string uid = *row->user_uid;
    globalQueue(DispatchQos::userInitiated).async([weak, uid] {
      // The history selects a row by itself: the person's details need the
      // conversation, the chats list does not until one of them writes.
      std::optional<std::string> created = CreateDuologueRequest::forDetails(uid).send();
      MainQueue::shared().async([weak, created] {
        std::shared_ptr<ChatListViewModel> self = weak.lock();
        if (!self) return;
        // On failure the selection is cleared; otherwise picking the same row again would return
        // early as unchanged and never retry.
        if (created) self->setConvid(created);
        else self->setCurrentId(std::nullopt);
      });
    });
  }
}

void ChatListViewModel::setConvid(std::optional<std::string> convid) {
  // Decided before the move, while both the old and the new value can still be compared. A null
  // convid clears the conversation and subscribes to nothing.
  const bool subscribes = convid && convid != convid_;
  convid_ = std::move(convid);
  if (subscribes) subscribe(*convid_);
}

void ChatListViewModel::subscribe(const std::string &convid) {
  // shared_from_this throws unless a shared_ptr owns this object. With the subscriptions model
  // gone, the call does nothing.
  if (std::shared_ptr<SubscriptionsViewModel> s = subscriptionsViewModel.lock()) s->subscribe(convid, shared_from_this());
}

void ChatListViewModel::subscriptionCompleted(const std::string &convid) {
  logInfo("VIEWMODEL", "subscriptionCompleted(for:)",
          model->typeName() + " list vm subscription completed for convid " + convid);
  broadcastFrom(this, Broadcasts::chatChanged(), ChatChoice{convid, tabType});
}

// Repeats the announcement for the conversation held, without a new subscription.
void ChatListViewModel::announceCurrentChat() {
  if (convid_) broadcastFrom(this, Broadcasts::chatChanged(), ChatChoice{*convid_, tabType});
}

void ChatListViewModel::clear() {
  chatList.clear();
  setCurrentId(std::nullopt);
  // Needed besides the cleared selection, which leaves this field alone. A conversation kept here
  // would make the same choice later look unchanged and skip its subscription.
  convid_.reset();
  initialised = false;
}
