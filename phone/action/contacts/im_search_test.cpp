// The chat lists fed by the service's contact answers through the real
// parser: the requests of each list, extension, commits of full and delta
// fetches, and the local changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_parts.h"
#include "phone/im/im_search.h"
#include "tests/support/action_test_support.h"

namespace {

// One recorded request, its fields in the order of the wrapped function's parameters, since the
// recorder fills it by position. The parameter called extra lands in view_sequence.
struct subscription {
  uint32_t type, request_id, sort;
  int32_t start, count;
  uint32_t filter, fields, view_sequence;
};
// Requests in the order they were made; last_of searches from the back. A new request may move the
// elements, so a reference into the vector lasts only until the next one.
std::vector<subscription> subscriptions;

}  // namespace

// The link wraps it (see CMakeLists.txt): recorded, not sent.
extern "C" bool __wrap__Z33controller_pbx_subscribe_contactsjjjiijjj(uint32_t type, uint32_t id, uint32_t sort,
                                                                     int32_t start, int32_t count, uint32_t filter,
                                                                     uint32_t fields, uint32_t extra) {
  // True tells the caller that the request went out; the answer comes later, when a test pushes
  // it.
  subscriptions.push_back({type, id, sort, start, count, filter, fields, extra});
  return true;
}

namespace {

// Big-endian, built from a list of four characters so that zero bytes are kept: 2821 becomes 00 00
// 0B 05.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// An item is its key, the length of its value and the value. u32(2821, 3) is thus twelve bytes: 00
// 00 0B 05, 00 00 00 04, 00 00 00 03.
std::string item(uint32_t key, const std::string &value) { return be32(key) + be32(static_cast<uint32_t>(value.size())) + value; }
std::string u32(uint32_t key, uint32_t v) { return item(key, be32(v)); }
// The high word goes first, which makes the eight bytes one big-endian number.
std::string u64(uint32_t key, uint64_t v) { return item(key, be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v))); }

// The request id ties a payload to the fetch it answers; the tests use 0 for invalidations, which
// answer no fetch.
void push(uint32_t key, uint32_t request_id, const std::string &value) {
  state_update_push_contacts(key, request_id, reinterpret_cast<const uint8_t *>(value.data()),
                             static_cast<uint32_t>(value.size()), true);
}

// A conversation entry: its index and id (ids 1000 + n in the tests).
std::string conversation(uint32_t index, uint64_t id, uint32_t unread = 0) {
  return u32(2821, index) + u64(5121, id) + u32(5122, 1) + u32(5126, unread);
}
// A call's entry has its id and time under other keys than a conversation's, and entries() prints
// that id without subtracting 1000.
std::string recent(uint32_t index, uint32_t id, uint32_t time) { return u32(2821, index) + u32(2824, id) + u32(2834, time); }

// The latest request of a list, known by its filter.
const subscription &last_of(uint32_t search_type) {
  // Indexed by list type. The values must match the filters expected in
  // EachListAsksTheServiceWithItsOwnMasks, or answers would go to the wrong request.
  const uint32_t filters[IM_SEARCH_TYPES] = {0x700, 0x10700, 0x20700, 0x8};
  for (auto s = subscriptions.rbegin(); s != subscriptions.rend(); ++s)
    if (s->filter == filters[search_type]) return *s;
  // Static, so that the returned reference stays valid after a miss; the failure is recorded and
  // the test runs on.
  static const subscription none = {};
  ADD_FAILURE() << "no request of list " << search_type;
  return none;
}

// Answers the list's latest request: the summary, the entries, the end.
void answer(uint32_t search_type, uint32_t total, uint32_t sequence, const std::vector<std::string> &entries) {
  const subscription &s = last_of(search_type);
  // The id is copied because a push can lead to new requests, which may move the vector's elements
  // under s. Calls travel in a container of their own, 2818.
  uint32_t id = s.request_id, container = search_type == IM_SEARCH_CALLS ? 2818 : 2815;
  // The summary carries the request's type, the total, the view sequence and an unread count of 4;
  // that 4 is the badge_count expected in the action's reply.
  push(2944, id, u32(2945, s.type) + u32(2947, total) + u32(2948, sequence) + u32(2949, 4));
  for (const std::string &e : entries) push(container, id, e);
  push(2950, id, be32(0));
}

// Entries with consecutive indexes and matching ids: range(50, 30) gives indexes 50 to 79 with ids
// 1050 to 1079. Another id_base gives the same places different conversations.
std::vector<std::string> range(uint32_t first, uint32_t n, uint64_t id_base = 1000) {
  std::vector<std::string> out;
  for (uint32_t i = first; i < first + n; i++) out.push_back(conversation(i, id_base + i));
  return out;
}

// "index:id" of every entry, in order.
std::string entries(const im_search_view *v) {
  std::string out;
  for (auto *c = static_cast<const action_contact *>(dlist_head(&v->entries)); c;
       c = static_cast<const action_contact *>(dlist_next_i(c))) {
    if (!out.empty()) out += " ";
    // Taking off the base of 1000 keeps the expected strings short: conversation 1005 at index 0
    // reads "0:5".
    out += std::to_string(c->index) + ":" +
           std::to_string(v->type == IM_SEARCH_CALLS ? c->id : c->conversation_id - 1000);
  }
  return out;
}

class ImSearch : public ::testing::Test {
 protected:
  // Views and invalidation handlers outlive a single test, so they are reset along with the
  // recorded requests. One test also calls this between the rows of its table.
  void SetUp() override {
    im_search_delete_all();
    action_contacts_clear_invalidation_handlers();
    subscriptions.clear();
  }
  void TearDown() override { im_search_delete_all(); }
  // A loaded view: the reconnection's full fetch of 0..50, answered.
  im_search_view *loaded(uint32_t type, uint32_t total, uint32_t sequence, uint32_t held) {
    // The view has to exist before the notification, which makes the existing views send their
    // requests; only then is there one to answer. held may be below total, as in 50 entries of 80.
    im_search_view *v = im_search_get_view(type);
    im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
    answer(type, total, sequence, range(0, held));
    return v;
  }
};

TEST_F(ImSearch, EachListAsksTheServiceWithItsOwnMasks) {
  for (uint32_t t = 0; t < IM_SEARCH_TYPES; t++) im_search_get_view(t);
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  // An assertion, because the loop below indexes the vector by list type: one notification must
  // yield one request per view, in the order of the types.
  ASSERT_EQ(subscriptions.size(), 4u);
  struct {
    uint32_t contact_type, sort, filter;
  } expected[] = {{7, 3, 0x700}, {7, 4, 0x10700}, {7, 3, 0x20700}, {3, 3, 0x8}};
  for (uint32_t t = 0; t < IM_SEARCH_TYPES; t++) {
    const subscription &s = subscriptions[t];
    EXPECT_EQ(s.type, expected[t].contact_type) << t;
    EXPECT_EQ(s.sort, expected[t].sort) << t;
    EXPECT_EQ(s.filter, expected[t].filter) << t;
    EXPECT_EQ(s.fields, 0x2000Cu) << t;
    EXPECT_EQ(s.start, 0) << t;
    EXPECT_EQ(s.count, 50) << t;
    // Nothing has been committed yet, so the request names no sequence and asks for a full fetch.
    EXPECT_EQ(s.view_sequence, IM_SEARCH_NO_SEQUENCE) << t;
  }
}

// With 0 to 49 held of 80, asking for 50 to 99 fetches only the 30 that exist. Asking for 20 to 69
// overlaps what is held and gives the same fetch, through 79. Starting at 60 or 80 would leave a
// hole after 49, so it is refused and the wanted count stays at 50.
TEST_F(ImSearch, ExtensionFetchesOnlyWhatIsMissingAndRefusesGaps) {
  struct {
    int64_t start, count;
    error_code result;
    int32_t fetch_start, fetch_count;
    int64_t desired_count;
  } rows[] = {
      {50, 50, ERROR_SUCCESS, 50, 30, 80},
      {60, 10, ERROR_INVALID_ARGUMENT, -1, -1, 50},
      {20, 50, ERROR_SUCCESS, 50, 30, 80},
      {80, 10, ERROR_INVALID_ARGUMENT, -1, -1, 50},
  };
  for (const auto &r : rows) {
    // Each row needs a view with 50 entries again, since an accepted row before it has grown the
    // view to 80.
    SetUp();
    im_search_view *v = loaded(IM_SEARCH_ALL, 80, 1, 50);
    ASSERT_EQ(v->state, IM_SEARCH_VIEW_LOADED);
    ASSERT_EQ(v->local_count, 50);
    size_t before = subscriptions.size();
    EXPECT_FALSE(im_search_view_contains_range(v, r.start, r.count));
    EXPECT_EQ(im_search_extend_view(v, r.start, r.count), r.result) << r.start;
    EXPECT_EQ(v->desired_count, r.desired_count) << r.start;
    // A negative fetch_start marks a refused row, which must not have sent a request.
    if (r.fetch_start < 0) {
      EXPECT_EQ(subscriptions.size(), before) << r.start;
      continue;
    }
    ASSERT_EQ(subscriptions.size(), before + 1) << r.start;
    EXPECT_EQ(subscriptions.back().start, r.fetch_start) << r.start;
    EXPECT_EQ(subscriptions.back().count, r.fetch_count) << r.start;
    // Answered with the committed sequence, 1, so the new entries join the held ones and the view
    // covers 0 to 79.
    answer(IM_SEARCH_ALL, 80, 1, range(50, 30));
    EXPECT_EQ(v->local_start, 0);
    EXPECT_EQ(v->local_count, 80);
    EXPECT_TRUE(im_search_view_contains_range(v, 60, 20));
  }
}

// The delta sends a single entry, 1005 at index 0. The view has to take it from index 5 and move
// the former 0 to 4 down by one, while 6 to 9 stay where they were.
TEST_F(ImSearch, ADeltaMovingAConversationToTheTopKeepsIndexesContiguous) {
  im_search_view *v = loaded(IM_SEARCH_ALL, 10, 1, 10);
  uint32_t sequence = v->search_sequence;
  push(2570, 0, be32(1));  // the service invalidates view sequence 1
  // Naming the committed sequence is what makes this request a delta; its count is 10, the whole
  // wanted range.
  EXPECT_EQ(last_of(IM_SEARCH_ALL).view_sequence, 1u);
  EXPECT_EQ(last_of(IM_SEARCH_ALL).count, 10);
  answer(IM_SEARCH_ALL, 10, 2, {conversation(0, 1005, 2)});
  EXPECT_EQ(entries(v), "0:5 1:0 2:1 3:2 4:3 5:4 6:6 7:7 8:8 9:9");
  EXPECT_EQ(v->view_sequence, 2u);
  EXPECT_GT(v->search_sequence, sequence);
  // Only the moved entry is stamped with the new sequence.
  auto *first = static_cast<const action_contact *>(dlist_head(&v->entries));
  EXPECT_EQ(first->search_sequence, v->search_sequence);
  EXPECT_LT(static_cast<const action_contact *>(dlist_next_i(first))->search_sequence, v->search_sequence);
}

// The extension's answer belongs to sequence 7 while the held entries belong to 1, and entries of
// two sequences cannot form one list. The answer is discarded, and a delta from 1 is requested
// over 0 to 79, the range the extension had asked for.
TEST_F(ImSearch, AFullFetchOfAnotherSequenceIsNotCommittedButLeadsToADelta) {
  im_search_view *v = loaded(IM_SEARCH_ALL, 80, 1, 50);
  ASSERT_EQ(im_search_extend_view(v, 50, 50), ERROR_SUCCESS);
  // Ids from 2050 would stand out if any of these entries got into the view.
  answer(IM_SEARCH_ALL, 80, 7, range(50, 30, 2000));
  EXPECT_EQ(v->view_sequence, 1u);
  EXPECT_EQ(v->local_count, 50);
  EXPECT_EQ(last_of(IM_SEARCH_ALL).view_sequence, 1u);  // the delta of the committed sequence
  EXPECT_EQ(last_of(IM_SEARCH_ALL).start, 0);
  EXPECT_EQ(last_of(IM_SEARCH_ALL).count, 80);
}

// The total, badge and wanted count go with a commit: a fetch that is not
// committed leaves the view's entries within its own total.
TEST_F(ImSearch, AFetchNotCommittedLeavesTheTotalWithItsEntries) {
  im_search_view *v = loaded(IM_SEARCH_ALL, 80, 1, 50);
  uint32_t badge = v->badge_count;
  ASSERT_EQ(im_search_extend_view(v, 50, 30), ERROR_SUCCESS);
  // Read after the extension, so it already includes the 30 entries asked for; the failed fetch
  // must not take that back.
  int64_t desired = v->desired_count;
  const subscription &s = last_of(IM_SEARCH_ALL);
  // A summary with total 0, sequence 0 and badge 9: each differs from what the view holds, so a
  // value taken over too early would show.
  push(2944, s.request_id, u32(2945, s.type) + u32(2947, 0) + u32(2948, 0) + u32(2949, 9));
  push(2950, s.request_id, be32(0));
  EXPECT_EQ(v->view_sequence, 1u);
  EXPECT_EQ(v->total_entries, 80u);
  EXPECT_EQ(v->badge_count, badge);
  EXPECT_EQ(v->desired_count, desired);
  EXPECT_EQ(v->local_count, 50);
}

// The delta brings no entries, only a total that falls from 10 to 6. Indexes 6 to 9 no longer
// exist, and the wanted count shrinks with the total.
TEST_F(ImSearch, EntriesPastTheTotalAreDropped) {
  im_search_view *v = loaded(IM_SEARCH_ALL, 10, 1, 10);
  push(2570, 0, be32(1));
  answer(IM_SEARCH_ALL, 6, 2, {});
  EXPECT_EQ(entries(v), "0:0 1:1 2:2 3:3 4:4 5:5");
  EXPECT_EQ(v->total_entries, 6u);
  EXPECT_EQ(v->desired_count, 6);
}

TEST_F(ImSearch, ACallsCommitKeepsEveryCall) {
  im_search_view *v = im_search_get_view(IM_SEARCH_CALLS);
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  answer(IM_SEARCH_CALLS, 3, 1, {recent(0, 700, 30), recent(1, 701, 20), recent(2, 702, 10)});
  EXPECT_EQ(entries(v), "0:700 1:701 2:702");
  // A newer call arrives by a delta and pushes the others down, past the
  // three the list asked for until the user interface extends it.
  push(2570, 0, be32(1));
  // The new call takes index 0 and pushes 702 to index 3. That is outside the wanted 0 to 2, so
  // 702 is dropped although the total is now 4.
  answer(IM_SEARCH_CALLS, 4, 2, {recent(0, 703, 40)});
  EXPECT_EQ(entries(v), "0:703 1:700 2:701");
  EXPECT_FALSE(im_search_view_contains_range(v, 0, 50));
  ASSERT_EQ(im_search_extend_view(v, 0, 50), ERROR_SUCCESS);
  // Three calls are held and the total is 4, so extending to 50 fetches just the one at index 3.
  EXPECT_EQ(last_of(IM_SEARCH_CALLS).start, 3);
  EXPECT_EQ(last_of(IM_SEARCH_CALLS).count, 1);
  answer(IM_SEARCH_CALLS, 4, 2, {recent(3, 702, 10)});
  EXPECT_EQ(entries(v), "0:703 1:700 2:701 3:702");
  // The badge is the missed-call count, never the list's unread summary.
  im_search_set_missed_call_count(2, 0);
  EXPECT_EQ(v->badge_count, 2u);
  push(2570, 0, be32(2));
  // This summary carries an unread count of 4 again, yet the badge must stay at the 2 set above.
  answer(IM_SEARCH_CALLS, 4, 3, {});
  EXPECT_EQ(v->badge_count, 2u);
  im_search_set_missed_call_count(0, 1);
  // 40 is the time of call 703, the newest in the list.
  EXPECT_EQ(v->clear_timestamp, 40u);
}

TEST_F(ImSearch, LocalPreviewsAndReadMarks) {
  im_search_view *all = loaded(IM_SEARCH_ALL, 10, 1, 10);
  im_search_view *favourites = im_search_get_view(IM_SEARCH_FAVOURITES);
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  // Conversations 1007 and 1003 trade places here, so 1007 sits at index 3 with 3 unread, not at 7
  // as in the other list.
  std::vector<std::string> favs = range(0, 10);
  favs[3] = conversation(3, 1007, 3);
  favs[7] = conversation(7, 1003);
  answer(IM_SEARCH_FAVOURITES, 10, 1, favs);
  ASSERT_EQ(entries(favourites), "0:0 1:1 2:2 3:7 4:4 5:5 6:6 7:3 8:8 9:9");
  EXPECT_EQ(im_search_cache_set_message_preview(1007, "hello", 1, 99), ERROR_SUCCESS);
  // The new message moves 1007 from index 7 to the top of this list and the former 0 to 6 down by
  // one; the favourites get the preview without a change of order.
  EXPECT_EQ(entries(all), "0:7 1:0 2:1 3:2 4:3 5:4 6:5 7:6 8:8 9:9");
  EXPECT_EQ(entries(favourites), "0:0 1:1 2:2 3:7 4:4 5:5 6:6 7:3 8:8 9:9");
  auto *top = static_cast<const action_contact *>(dlist_head(&all->entries));
  ASSERT_NE(top->preview, nullptr);
  EXPECT_STREQ(top->preview->message->payload_string, "hello");
  EXPECT_EQ(top->preview->message->timestamp, 99);
  // Unread 3 against a badge of 2: the badge stays, the entry clears.
  favourites->badge_count = 2;
  EXPECT_EQ(im_search_cache_clear_unread(1007), ERROR_SUCCESS);
  EXPECT_EQ(favourites->badge_count, 2u);
  for (auto *c = static_cast<const action_contact *>(dlist_head(&favourites->entries)); c;
       c = static_cast<const action_contact *>(dlist_next_i(c)))
    EXPECT_EQ(c->unread, 0u);
}

TEST_F(ImSearch, ContactsBeforeTheSummaryOrForgottenFetchesChangeNothing) {
  im_search_view *v = im_search_get_view(IM_SEARCH_ALL);
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  uint32_t id = last_of(IM_SEARCH_ALL).request_id;
  // The entry comes ahead of the summary, so the fetch has no total or sequence to commit with.
  // Its end leaves the view new and empty.
  push(2815, id, conversation(0, 1000));
  push(2950, id, be32(0));
  EXPECT_EQ(v->state, IM_SEARCH_VIEW_NEW);
  EXPECT_TRUE(dlist_empty(&v->entries));
  // Signing out forgets the outstanding fetch: its late answer goes nowhere.
  im_search_cache_notify(IM_NOTIFY_END_OF_RESPONSES);
  im_search_delete_all();
  // The recorded requests survive the deletion, so this answer carries the id of the forgotten
  // fetch.
  answer(IM_SEARCH_ALL, 5, 1, range(0, 5));
  EXPECT_TRUE(dlist_empty(&v->entries));
}

}  // namespace

namespace {

// A page starting at 1 must report the whole held range, 0 to 2, but list only indexes 1 and 2.
// Position 0 of the find means that the reply begins with this text.
TEST_F(ImSearch, TheActionPagesAViewAndRefusesBadRanges) {
  loaded(IM_SEARCH_ALL, 3, 1, 3);
  test_action page(R"({"action":"im_search","type":"all","start":1,"count":50})");
  std::string reply = page.run();
  EXPECT_EQ(reply.find(R"({"local_start":0,"local_count":3,"badge_count":4,"search_sequence":1,"initialised":true,)"
                       R"("total_entries":3,"view_sequence":1,"results":[{"index":1,)"),
            0u)
      << reply;
  EXPECT_NE(reply.find(R"("index":2,)"), std::string::npos) << reply;
  // The caller already has search sequence 1 and nothing was stamped later, so the results are
  // empty.
  test_action unchanged(R"({"action":"im_search","start":0,"count":50,"search_sequence":1})");
  EXPECT_NE(unchanged.run().find(R"("results":[])"), std::string::npos);
  struct {
    const char *json;
    const char *error;
  } refusals[] = {
      {R"({"action":"im_search","start":-1,"count":5})", "start must be nonnegative"},
      {R"({"action":"im_search","start":4294967296,"count":5})", "start must be at most 4294967295"},
      {R"({"action":"im_search","start":0,"count":0})", "count must be positive"},
      {R"({"action":"im_search","start":0,"count":51})", "count must be less than or equal to 50"},
      {R"({"action":"im_search","type":"non_favourites","start":5,"count":5})", "start must be 0 for new view"},
  };
  for (const auto &r : refusals) {
    test_action t(r.json);
    std::string out = t.run();
    EXPECT_NE(out.find(r.error), std::string::npos) << r.json << out;
    EXPECT_NE(out.find(R"("error_code":8)"), std::string::npos) << r.json << out;
  }
}

}  // namespace
