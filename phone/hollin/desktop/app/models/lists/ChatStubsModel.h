#pragma once
// One sidebar list of short search results. A changed search sequence in
// the state queues a fetch of every page on the list's own serial queue;
// the fetched list replaces the stubs on the main queue and raises the
// stubs event. The screen grows the list a page at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"
#include "phone/hollin/desktop/app/states/State.h"

class ChatStubsModel : public std::enable_shared_from_this<ChatStubsModel> {
 public:
  enum class ChatListType { chats, favourites, calls };
  enum class StubProperties { initialised, chatStubs, callStubs };
  static constexpr int64_t searchPageSize = 50;

  explicit ChatStubsModel(ChatListType type);
  ~ChatStubsModel();

  Event<StubProperties> propertyChanged;
  const ChatListType type;
  int64_t unreadMessagesForSearchType = 0;
  bool initialised = false;
  std::vector<SearchResults::Result> conversationStubs;
  int64_t searchSequence = -1;
  int64_t searchPageCount() const { return *searchPageCount_; }

  void consumeState(const std::map<std::string, State::IM::Search> &searches);
  void requestMoreChats();
  void reset();

  // "chats", "favourites", "calls"; and the core's name of the list.
  std::string typeName() const { return typeName(type); }
  std::string searchName() const { return searchName(type); }
  static std::string typeName(ChatListType type);
  static std::string searchName(ChatListType type);
  // Tests wait for the fetches queued so far.
  void drain() { searchQueue_.drain(); }

 private:
  void queueSearch(int64_t sequence);
  struct Fetched;
  // Runs on the list's queue and holds no reference to the model, so the
  // model is never let go of (and its queue never ended) from that queue.
  static void performSearch(std::weak_ptr<ChatStubsModel> model, ChatListType type,
                            std::shared_ptr<std::atomic<int64_t>> pages, int64_t sequence);
  void apply(bool nowInitialised, std::vector<SearchResults::Result> results, int64_t sequence,
             std::optional<int64_t> total);
  StubProperties stubsProperty() const;

  std::shared_ptr<std::atomic<int64_t>> searchPageCount_ = std::make_shared<std::atomic<int64_t>>(1);
  SerialQueue searchQueue_;
};
