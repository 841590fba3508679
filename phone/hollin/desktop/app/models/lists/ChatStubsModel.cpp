/*
 * Keeps one list in step with the core in three steps. consumeState decides whether a sequence is
 * news, performSearch sends the page requests on the list's queue, and apply puts the outcome into
 * the fields on the main queue. The worker shares just the atomic page count with the model and
 * touches no other field. A fetch's sequence is recorded once its list has been applied, so after
 * a failed fetch the next state with that sequence tries again.
 */
#include "phone/hollin/desktop/app/models/lists/ChatStubsModel.h"

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"

namespace {
constexpr const char *tag = "MODEL";

const char *nameOf(ChatStubsModel::ChatListType type) {
  switch (type) {
    case ChatStubsModel::ChatListType::chats: return "chats";
    case ChatStubsModel::ChatListType::favourites: return "favourites";
    case ChatStubsModel::ChatListType::calls: return "calls";
  }
  return "chats";
}
}  // namespace

ChatStubsModel::ChatStubsModel(ChatListType listType)
    : type(listType), searchQueue_(std::string("searchQueue.") + nameOf(listType)) {}

// The queue's thread ends with it, after the fetches it holds.
ChatStubsModel::~ChatStubsModel() = default;

std::string ChatStubsModel::typeName(ChatListType type) { return nameOf(type); }

// This one name serves both as the key in the state's search map and as the list named in the
// request, so the two must agree.
std::string ChatStubsModel::searchName(ChatListType type) {
  return type == ChatListType::chats ? "all" : typeName(type);
}

ChatStubsModel::StubProperties ChatStubsModel::stubsProperty() const {
  return type == ChatListType::calls ? StubProperties::callStubs : StubProperties::chatStubs;
}

void ChatStubsModel::consumeState(const std::map<std::string, State::IM::Search> &searches) {
  auto entry = searches.find(searchName());
  // A list the state doesn't mention is fetched all the same, under sequence 0, and its unread
  // count is left as it was.
  if (entry == searches.end()) {
    queueSearch(0);
    return;
  }
  const int64_t v = entry->second.searchSequence;
  // Returns before the unread count is read, so a new count is taken up only along with a new
  // sequence: after 4 with 9 unread, 4 with 11 leaves 9.
  if (v == searchSequence) return;
  // The sequence went back, so the known one is forgotten. From 4, a 2 sets -1 and then queues a
  // fetch for 2, while a -1 stops here.
  if (v < searchSequence) {
    searchSequence = -1;
    if (v < 0) return;
  }
  unreadMessagesForSearchType = entry->second.unreadMessages;
  queueSearch(v);
}

void ChatStubsModel::queueSearch(int64_t sequence) {
  // weak_from_this yields an empty pointer unless a shared_ptr owns the model, and the fetched
  // list would then be dropped. The page count is shared, so it stays valid if the model goes
  // first.
  searchQueue_.async([weak = weak_from_this(), type = type, pages = searchPageCount_, sequence] {
    performSearch(weak, type, pages, sequence);
  });
}

void ChatStubsModel::performSearch(std::weak_ptr<ChatStubsModel> weak, ChatListType type,
                                   std::shared_ptr<std::atomic<int64_t>> pageCount, int64_t sequence) {
  const std::string fn = "performSearch(sequence:)";
  // Checked when the fetch runs, not when it was queued, so one still waiting at sign-out sends
  // nothing.
  if (currentAppWindow() != AppWindow::main) {
    logInfo(tag, fn, "Ignoring " + typeName(type) + " stubs as not signed in");
    return;
  }
  logInfo(tag, fn, "New " + typeName(type) + " stubs (search_seq: " + std::to_string(sequence) + ")");
  std::vector<SearchResults::Result> results;
  bool nowInitialised = false;
  std::optional<int64_t> total;
  // Read once, so a page added during this fetch is left to the fetch queued for it.
  const int64_t pages = pageCount->load();
  for (int64_t page = 1; page <= pages; page++) {
    // The results so far give the offset: with full pages the starts are 0, 50 and 100. A fetch
    // begins again at 0 and replaces the whole list.
    ImSearchRequest request(searchName(type), static_cast<int64_t>(results.size()));
    request.count = searchPageSize;
    std::optional<ImSearchResults> reply = request.send();
    // One failed page gives up the whole fetch; the model keeps its old stubs and sequence.
    if (!reply) {
      logError("ECAPI", fn, "Received no data from im_search request");
      return;
    }
    const size_t got = reply->results.size();
    results.insert(results.end(), std::make_move_iterator(reply->results.begin()),
                   std::make_move_iterator(reply->results.end()));
    nowInitialised = reply->initialised;
    total = reply->totalEntries;
    // A page short of 50 is the end of the list, so the remaining pages aren't asked for.
    if (got < static_cast<size_t>(searchPageSize)) break;
  }
  auto shared = std::make_shared<std::vector<SearchResults::Result>>(std::move(results));
  MainQueue::shared().async([weak, nowInitialised, shared, sequence, total] {
    if (std::shared_ptr<ChatStubsModel> self = weak.lock())
      self->apply(nowInitialised, std::move(*shared), sequence, total);
  });
}

void ChatStubsModel::apply(bool nowInitialised, std::vector<SearchResults::Result> results, int64_t sequence,
                           std::optional<int64_t> total) {
  const std::string fn = "performSearch(sequence:)";
  const bool wasInitialised = initialised;
  initialised = nowInitialised;
  if (!nowInitialised) {
    logInfo(tag, fn, "Ignoring stubs as uninitialised");
    return;
  }
  // The flag is set before this event, so a handler reads the new value; the stubs are still the
  // old ones.
  if (!wasInitialised) propertyChanged.raise(StubProperties::initialised);
  conversationStubs = std::move(results);
  propertyChanged.raise(stubsProperty());
  // After a reset (-2) the first list to land stores -1 instead of its own sequence, so the next
  // state, say 5, still counts as news and is fetched.
  searchSequence = searchSequence == -2 ? -1 : sequence;
  // A reply without a total says nothing about the user's chats, so only a reported 0 counts.
  if (total && *total == 0 && type == ChatListType::chats) {
    logInfo(tag, fn, "User is in no chats");
    broadcast(Broadcasts::userIsInNoChats());
  }
}

void ChatStubsModel::requestMoreChats() {
  const int64_t limit = *searchPageCount_ * searchPageSize;
  const int64_t count = static_cast<int64_t>(conversationStubs.size());
  // The count is of stubs already applied. Going from 50 to 100 leaves 50 < 100 until the new list
  // lands, so repeated calls meanwhile are turned down.
  if (count < limit) {
    logInfo(tag, "requestMoreChats()",
            "Rejecting request to load more chats as we haven't exceeded the current limit (" +
                std::to_string(count) + " < " + std::to_string(limit) + ")");
    return;
  }
  (*searchPageCount_)++;
  logInfo(tag, "requestMoreChats()",
          "Increasing number of visible chats from " + std::to_string(count) + " to " +
              std::to_string(limit + searchPageSize) + ".");
  // Queued directly with the known sequence, because consumeState would ignore it as unchanged.
  queueSearch(searchSequence);
}

void ChatStubsModel::reset() {
  initialised = false;
  conversationStubs.clear();
  propertyChanged.raise(stubsProperty());
  unreadMessagesForSearchType = 0;
  searchSequence = -2;
  *searchPageCount_ = 1;
}
