/*
 * Checks how the messages model picks the cloud messages to fetch, joins loaded, pushed, fetched
 * and sent ones into a single run, and answers lookups by local or cloud index. Link-time wrappers
 * replace the history fetch and, for a null subscription model, the subscription lookup. A fetch
 * lands in the global history vector, and a test plays the service by calling the recorded
 * callback with a page of messages. The fixture clears that vector and makes a model before each
 * test. Tests that go through several cases free the model and clear the vector themselves between
 * cases.
 */
#include <gtest/gtest.h>

#include "base/qzc/os/alloc.h"
#include "phone/im/im_parts.h"
#include "phone/im/model_test/im_model_test_support.h"

// The messages model against a fake history service that records what it is
// asked for, with an active subscription whenever a test says so.

namespace {

// One recorded fetch. The callback and its user pointer are kept so that a test can finish the
// fetch later, after a push or a confirmation has come in between.
struct history_call {
  uint32_t start;
  uint32_t count;
  void *user;
  im_cloud_history_done_fn done;
};

// Shared by the wrapper and the tests, so index 0 is the first fetch since the last clear. A test
// that makes a second model must clear it, or it would look at a fetch of the old one.
std::vector<history_call> history;
bool subscription_active = true;
// The cast is needed because the token field is a plain char pointer. It points to a literal, so
// nothing may write through it.
im_subscription_data fake_data = {1, true, const_cast<char *>("token"), nullptr, nullptr};

}  // namespace

extern "C" {
// The linker's wrap option sends calls of a symbol to its __wrap_ name and leaves the original
// under __real_. The rest of the name is the mangled C++ signature, which is why these stand in an
// extern "C" block. A changed parameter type changes the mangled name, and both the name here and
// the linker option must follow.
const im_subscription_data *__real__Z24im_subscription_data_getP21im_subscription_modelm(im_subscription_model *,
                                                                                        uint64_t);
const im_subscription_data *__wrap__Z24im_subscription_data_getP21im_subscription_modelm(im_subscription_model *s,
                                                                                        uint64_t id) {
  // A null subscription model marks a messages model made by this fixture and gets the answer the
  // flag asks for. A real one goes on to the real lookup, so the flag has no effect on it.
  if (!s) return subscription_active ? &fake_data : nullptr;
  return __real__Z24im_subscription_data_getP21im_subscription_modelm(s, id);
}

// Starts nothing: it notes the range and the callback, and gives back a null fetch handle.
error_code __wrap__Z28im_cloud_history_fetch_startmjjPKctPvPFvS1_10error_codeP5dlistEPP22im_cloud_history_fetch(
    uint64_t, uint32_t start, uint32_t count, const char *, uint16_t, void *user, im_cloud_history_done_fn done,
    im_cloud_history_fetch **out) {
  history.push_back({start, count, user, done});
  *out = nullptr;
  // Tells the model that the answer comes later. It counts as fetching until a test calls the
  // recorded callback.
  return ERROR_NO_DATA_YET;
}
}

namespace im_model_testing {
namespace {

// The memory is zeroed, so the message has no payload string until a caller sets one. Local and
// cloud index start out equal; with cloud index 0 both are 0, as for a message that is still to be
// sent.
im_message *message(uint32_t cloud_index, uint32_t state = IM_MESSAGE_STATE_CONFIRMED) {
  auto *m = static_cast<im_message *>(small_alloc(sizeof(im_message)));
  memset(m, 0, sizeof *m);
  m->cloud_index = cloud_index;
  m->message_index = cloud_index;
  m->state = state;
  return m;
}

// Keeps the order given and sorts nothing. The tests free none of these messages once the list has
// gone to load, push or a fetch callback, because the model owns them from then on.
dlist list_of(std::vector<uint32_t> cloud_indexes) {
  dlist l;
  dlist_init(&l);
  for (uint32_t i : cloud_indexes) dlist_push_back_i(&l, message(i));
  return l;
}

// Both ends are included: range(53, 100) gives 48 indexes. If first is above last the result is
// empty.
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t i = first; i <= last; i++) v.push_back(i);
  return v;
}

struct MessagesModelTest : ::testing::Test {
  im_messages_model *m = nullptr;
  void SetUp() override {
    history.clear();
    subscription_active = true;
    // The recorder is shared with other fixtures, so a store worker left there by one of them must
    // not be picked up here.
    rec().worker = nullptr;
    m = im_messages_model_create(9, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // Without a usable port the model fetches nothing, so a renewed model needs this call again.
    im_messages_model_set_sapi_port(m, 8443);
  }
  void TearDown() override { im_messages_model_free(m); }
  // A fresh model holding cloud message 1 of 1.
  void renew_with_one_message() {
    // An ASSERT in this helper ends the helper and not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. Afterwards cloud message 2 is the next one the model expects.
    im_messages_model_free(m);
    history.clear();
    m = im_messages_model_create(9, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    im_messages_model_set_sapi_port(m, 8443);
    im_messages_model_set_message_count(m, 1);
    dlist loaded = list_of({1});
    ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
  }
};

struct window_case {
  uint32_t count;
  uint32_t read_index;  // 0: none
  uint32_t start, n;
};

TEST_F(MessagesModelTest, CatchUpWindows) {
  // A window holds at most 50 messages. Of 100 the newest window is 51 to 100, used for read index
  // 90 and when nothing is read. Read index 40 lies before it, so the window becomes 16 to 65,
  // with 25 messages up to the read index and 25 after it. A conversation of 30 fits whole, as 1
  // to 30.
  const window_case cases[] = {{100, 90, 51, 50}, {100, 40, 16, 50}, {100, 0, 51, 50}, {30, 0, 1, 30}, {30, 29, 1, 30}};
  for (const window_case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.count << "/" << k.read_index);
    im_messages_model_free(m);
    history.clear();
    m = im_messages_model_create(9, nullptr, nullptr, nullptr, nullptr);
    im_messages_model_set_sapi_port(m, 8443);
    im_messages_model_set_message_count(m, k.count);
    im_messages_model_set_read_index(m, k.read_index);
    // The count and the read index come first, because this call works out the window from them.
    im_messages_model_update(m);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].start, k.start);
    EXPECT_EQ(history[0].count, k.n);
    EXPECT_TRUE(im_messages_model_fetching_newer(m));
  }
}

TEST_F(MessagesModelTest, NothingIsFetchedWithoutActiveSubscriptionLowPortOrMessages) {
  // A count of 0 is a known count: the model is initialised at once, with nothing to ask for.
  im_messages_model_set_message_count(m, 0);
  im_messages_model_update(m);
  EXPECT_TRUE(im_messages_model_initialised(m));
  im_messages_model_set_message_count(m, 10);
  subscription_active = false;
  im_messages_model_update(m);
  // The subscription is active again, so that the low port alone holds back the last update. The
  // vector is checked once after the three updates, as a fetch from one of them would still be in
  // it.
  subscription_active = true;
  im_messages_model_set_sapi_port(m, 443);
  im_messages_model_update(m);
  EXPECT_TRUE(history.empty());
  EXPECT_FALSE(im_messages_model_fetching_newer(m));
}

TEST_F(MessagesModelTest, PushedMessagesWaitForTheCatchUpThenMerge) {
  im_messages_model_set_message_count(m, 102);
  dlist pushed = list_of({101, 102});
  im_messages_model_push(m, &pushed);
  // The model has no run yet that 101 could follow, so both messages wait in a buffer and do not
  // count as held.
  EXPECT_EQ(im_messages_model_count(m), 0u);
  im_messages_model_update(m);
  ASSERT_EQ(history.size(), 1u);
  // For 102 messages the full window would be 53 to 102. The buffer already has 101 and 102, so
  // the request ends at 100 and asks for 48.
  EXPECT_EQ(history[0].start, 53u);
  EXPECT_EQ(history[0].count, 48u);  // up to 100: the buffer has the rest
  dlist page = list_of(range(53, 100));
  history[0].done(history[0].user, ERROR_SUCCESS, &page);
  // The 48 of the page and the 2 from the buffer make 50, and the next index expected is 103.
  EXPECT_EQ(im_messages_model_count(m), 50u);
  EXPECT_EQ(im_messages_model_start(m), 53u);
  EXPECT_EQ(m->next_cloud_index, 103u);
}

TEST_F(MessagesModelTest, APageWithHeldMessagesMovesPastThem) {
  im_messages_model_set_message_count(m, 60);
  dlist loaded = list_of(range(1, 10));
  ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
  im_messages_model_update(m);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].start, 11u);
  dlist page = list_of({9, 10, 11, 12});
  // The callback starts the next fetch, which appends to history while this call still runs. Keep
  // no reference to an entry across it, since the vector may move its entries. Of the page, 9 and
  // 10 are already held and add nothing; 11 and 12 bring the count from 10 to 12.
  history[0].done(history[0].user, ERROR_SUCCESS, &page);
  EXPECT_EQ(m->next_cloud_index, 13u);
  EXPECT_EQ(im_messages_model_count(m), 12u);
  ASSERT_EQ(history.size(), 2u);  // catching up goes on from 13
  EXPECT_EQ(history[1].start, 13u);
}

TEST_F(MessagesModelTest, FetchOlderPages) {
  // A page of older messages ends just before the first one held and is at most 50 long: held from
  // 31 it is 1 to 30, held from 121 it is 71 to 120. When message 1 is held there is nothing
  // older, so the call fails and asks for nothing.
  const struct {
    uint32_t first_held;
    error_code result;
    uint32_t start, n;
  } cases[] = {{31, ERROR_SUCCESS, 1, 30}, {121, ERROR_SUCCESS, 71, 50}, {1, ERROR_UNKNOWN, 0, 0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.first_held);
    im_messages_model_free(m);
    history.clear();
    m = im_messages_model_create(9, nullptr, nullptr, nullptr, nullptr);
    im_messages_model_set_sapi_port(m, 8443);
    // The two loaded messages are the last of the conversation. Nothing newer is missing, and the
    // one recorded fetch must be the older page.
    im_messages_model_set_message_count(m, k.first_held + 1);
    dlist loaded = list_of({k.first_held, k.first_held + 1});
    ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
    EXPECT_EQ(im_messages_model_fetch_older(m), k.result);
    if (k.result != ERROR_SUCCESS) {
      EXPECT_TRUE(history.empty());
      continue;
    }
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].start, k.start);
    EXPECT_EQ(history[0].count, k.n);
  }
}

TEST_F(MessagesModelTest, SendingIntoAnEmptyConversationAndItsConfirmation) {
  auto *x = message(0, IM_MESSAGE_STATE_LOCAL);
  EXPECT_EQ(im_messages_model_send(m, x), ERROR_NOT_SUPPORTED);  // count not known: freed
  im_messages_model_set_message_count(m, 0);
  // The refused message is gone, so a new one is needed. This one takes local index 1 at once and
  // keeps cloud index 0 until the confirmation.
  x = message(0, IM_MESSAGE_STATE_LOCAL);
  ASSERT_EQ(im_messages_model_send(m, x), ERROR_SUCCESS);
  EXPECT_EQ(x->message_index, 1u);
  EXPECT_EQ(x->cloud_index, 0u);
  ASSERT_EQ(im_messages_model_update_cloud_index(m, 1, 1, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(x->cloud_index, 1u);
  EXPECT_EQ(m->next_cloud_index, 2u);
  im_message *found = nullptr;
  EXPECT_EQ(im_messages_model_get_by_cloud_index(m, 1, &found), ERROR_SUCCESS);
  // The same object is found, so a pointer to a sent message stays good across its confirmation.
  EXPECT_EQ(found, x);
}

// Another's message pushed while the user's own still waits for its cloud
// index cannot join the run until that index comes: the confirmation lets it
// in, whether the catch-up for the gap failed or still runs.
TEST_F(MessagesModelTest, AMessagePushedBeforeTheConfirmationJoinsOnceItComes) {
  for (bool fetch_fails : {true, false}) {
    SCOPED_TRACE(fetch_fails ? "catch-up failed" : "catch-up outstanding");
    ASSERT_NO_FATAL_FAILURE(renew_with_one_message());
    ASSERT_EQ(im_messages_model_send(m, message(0, IM_MESSAGE_STATE_LOCAL)), ERROR_SUCCESS);
    // The user's own message is 2 but does not know it yet, and the pushed one is 3. The model
    // sees a gap at 2, which is why the catch-up asks from there.
    im_messages_model_set_message_count(m, 3);
    dlist pushed = list_of({3});
    im_messages_model_push(m, &pushed);
    im_messages_model_update(m);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].start, 2u);
    if (fetch_fails) history[0].done(history[0].user, ERROR_UNKNOWN, nullptr);
    ASSERT_EQ(im_messages_model_update_cloud_index(m, 2, 2, nullptr, nullptr), ERROR_SUCCESS);
    if (!fetch_fails) {
      // The page brings a copy of message 2, which has been confirmed by now. The copy must not be
      // added again, and the total stays at 3.
      dlist page = list_of({2});
      history[0].done(history[0].user, ERROR_SUCCESS, &page);
    }
    ASSERT_EQ(im_messages_model_count(m), 3u);
    for (uint32_t i = 1; i <= 3; i++) {
      im_message *x = nullptr;
      ASSERT_EQ(im_messages_model_get(m, i, &x), ERROR_SUCCESS) << i;
      EXPECT_EQ(x->cloud_index, i);
    }
    EXPECT_EQ(m->next_cloud_index, 4u);
  }
}

im_message *text_message(uint32_t cloud_index, uint32_t origin, const char *text) {
  im_message *x = message(cloud_index, cloud_index ? IM_MESSAGE_STATE_CONFIRMED : IM_MESSAGE_STATE_LOCAL);
  x->origin = origin;
  // The message gets its own copy of the text. A failure is noted with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_TRUE(im_copy_string(&x->payload_string, text));
  return x;
}

// The user's own message comes back from the service as a push or in the
// catch-up page, before or after the answer that confirms it: it is one
// message at the local index it was sent with. The same text from another
// member is a message of its own.
TEST_F(MessagesModelTest, TheServicesCopyOfAnOwnMessageIsTheSentOneWhicheverComesFirst) {
  enum copy_route { PUSHED, IN_THE_PAGE };
  // An unconfirmed message and a copy count as the same when origin and text agree and the times
  // are close. The rows show that a difference of 1 is close and one of 100 is not; they do not
  // fix the limit between.
  const struct {
    const char *name;
    copy_route route;
    bool confirmed_first;
    uint32_t copy_origin;
    int64_t copy_time;  // the user sent at 1000
    uint32_t held;  // messages held at the end
  } cases[] = {
      {"pushed, then confirmed", PUSHED, false, 5, 1001, 2},
      {"in the page, then confirmed", IN_THE_PAGE, false, 5, 999, 2},
      {"confirmed, then pushed", PUSHED, true, 5, 1000, 2},
      {"confirmed, then in the page", IN_THE_PAGE, true, 5, 1000, 2},
      {"another member's same text", PUSHED, false, 7, 1000, 3},
      {"the same text from another device before", IN_THE_PAGE, false, 5, 900, 3},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(renew_with_one_message());
    im_message *sent = text_message(0, 5, "see you at ten");
    sent->local = 1;
    sent->timestamp = 1000;
    ASSERT_EQ(im_messages_model_send(m, sent), ERROR_SUCCESS);
    ASSERT_EQ(sent->message_index, 2u);
    im_messages_model_set_message_count(m, 2);
    const bool other = k.held == 3;
    // Where three are held at the end, the copy is another message that took cloud index 2 first.
    // The own message is then confirmed as cloud 3 but stays at local index 2, and the other one
    // gets local index 3 with cloud index 2.
    const uint32_t copy_index = 2, own_index = other ? 3 : 2;
    if (other) im_messages_model_set_message_count(m, 3);
    if (k.route == IN_THE_PAGE) {
      im_messages_model_update(m);
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].start, 2u);
    }
    // Runs once per row, before or after the confirmation. It builds a new list on the call, since
    // the model keeps the message in it.
    auto deliver_copy = [&] {
      dlist copy;
      dlist_init(&copy);
      dlist_push_back_i(&copy, text_message(copy_index, k.copy_origin, "see you at ten"));
      static_cast<im_message *>(dlist_tail(&copy))->timestamp = k.copy_time;
      if (k.route == PUSHED) {
        im_messages_model_push(m, &copy);
        return;
      }
      history[0].done(history[0].user, ERROR_SUCCESS, &copy);
    };
    if (!k.confirmed_first) deliver_copy();
    ASSERT_EQ(im_messages_model_update_cloud_index(m, 2, own_index, nullptr, nullptr), ERROR_SUCCESS);
    if (k.confirmed_first) deliver_copy();
    EXPECT_EQ(im_messages_model_count(m), k.held);
    EXPECT_EQ(sent->cloud_index, own_index);
    im_message *x = nullptr;
    ASSERT_EQ(im_messages_model_get_by_cloud_index(m, own_index, &x), ERROR_SUCCESS);
    EXPECT_EQ(x, sent);
    ASSERT_EQ(im_messages_model_get(m, 2, &x), ERROR_SUCCESS);
    EXPECT_EQ(x, sent);
    if (other) {
      ASSERT_EQ(im_messages_model_get(m, 3, &x), ERROR_SUCCESS);
      EXPECT_EQ(x->origin, k.copy_origin);
      EXPECT_EQ(x->cloud_index, 2u);
    } else if (!k.confirmed_first) {
      EXPECT_EQ(sent->state, IM_MESSAGE_STATE_CONFIRMED);  // as the service's copy says
    }
    EXPECT_EQ(m->next_cloud_index, k.held + 1);
    // The next message joins right after (once a catch-up still under way
    // has come back empty).
    while (im_messages_model_fetching_newer(m)) {
      dlist none;
      dlist_init(&none);
      history.back().done(history.back().user, ERROR_SUCCESS, &none);
    }
    // This shows that next_cloud_index is right in practice: a message that did not follow on
    // directly would wait in the buffer, and the count would not grow.
    dlist next_push = list_of({k.held + 1});
    im_messages_model_set_message_count(m, k.held + 1);
    im_messages_model_push(m, &next_push);
    EXPECT_EQ(im_messages_model_count(m), k.held + 1);
  }
}

TEST_F(MessagesModelTest, AggregateReadIndexMarksHeldMessagesOnce) {
  im_messages_model_set_message_count(m, 12);
  dlist loaded = list_of(range(8, 12));
  ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
  uint32_t before = im_messages_model_dirty_sequence(m);
  im_messages_model_set_agg_read_index(m, 10);
  // The sequence rises by one for the whole call, though three messages, 8 to 10, change state.
  EXPECT_EQ(im_messages_model_dirty_sequence(m), before + 1);
  for (uint32_t i = 8; i <= 12; i++) {
    im_message *x = nullptr;
    ASSERT_EQ(im_messages_model_get_by_cloud_index(m, i, &x), ERROR_SUCCESS);
    EXPECT_EQ(x->state, i <= 10 ? IM_MESSAGE_STATE_READ : IM_MESSAGE_STATE_CONFIRMED) << i;
  }
  im_message *dirty[8] = {};
  // Asks for what changed after the sequence noted before the call. The array starts out null, so
  // the first null ends the results, and the caller frees the messages it was given.
  ASSERT_EQ(im_messages_model_dirty(m, before, 0, 8, dirty), ERROR_SUCCESS);
  size_t n = 0;
  for (; n < 8 && dirty[n]; n++) im_message_free(dirty[n]);
  EXPECT_EQ(n, 3u);
}

TEST_F(MessagesModelTest, InactiveModelShowsOnlyTheStub) {
  im_messages_model_set_message_count(m, 60);
  dlist loaded = list_of(range(1, 60));
  ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
  im_messages_model_set_self_active(m, false);
  // All 60 messages were loaded, yet the last one alone is shown. Index 59 is refused, and older
  // pages cannot be asked for.
  EXPECT_EQ(im_messages_model_start(m), 60u);
  EXPECT_EQ(im_messages_model_count(m), 1u);
  im_message *x = nullptr;
  EXPECT_EQ(im_messages_model_get(m, 59, &x), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(im_messages_model_fetch_older(m), ERROR_NOT_ALLOWED);
}

TEST_F(MessagesModelTest, Transforms) {
  im_messages_model_set_message_count(m, 21);
  // Held: cloud 18, 19, a local message still pending (local 20), 21.
  dlist loaded = list_of({18, 19});
  // The message has no cloud index, so its local index must be set by hand to fill the place
  // between 19 and 21.
  auto *pending = message(0, IM_MESSAGE_STATE_LOCAL);
  pending->message_index = 20;
  pending->local = 1;
  dlist_push_back_i(&loaded, pending);
  dlist_push_back_i(&loaded, message(21));
  ASSERT_EQ(im_messages_model_load(m, &loaded), ERROR_SUCCESS);
  ASSERT_EQ(im_messages_model_count(m), 4u);
  // The pending message at local 20 has no cloud index, so both the aggregate and the
  // local-to-cloud direction fall back to 19, the nearest one before it that has. Cloud 17 is
  // older than what is held and is not found. Indexes start at 1, so 0 is refused.
  const struct {
    uint32_t index, direction;
    error_code result;
    uint32_t out;
  } cases[] = {
      {20, IM_TRANSFORM_AGGREGATE, ERROR_SUCCESS, 19},   {21, IM_TRANSFORM_CLOUD_TO_LOCAL, ERROR_SUCCESS, 21},
      {17, IM_TRANSFORM_CLOUD_TO_LOCAL, ERROR_NOT_FOUND, 0}, {20, IM_TRANSFORM_LOCAL_TO_CLOUD, ERROR_SUCCESS, 19},
      {0, IM_TRANSFORM_AGGREGATE, ERROR_INVALID_ARGUMENT, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.index << " dir " << k.direction);
    uint32_t out = 0;
    EXPECT_EQ(im_messages_model_transform(m, k.index, k.direction, &out), k.result);
    if (k.result == ERROR_SUCCESS) {
      EXPECT_EQ(out, k.out);
    }
  }
}

}  // namespace
}  // namespace im_model_testing
