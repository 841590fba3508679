/*
 * Runs the whole model against a recorder of requests and a real SQLite store, from the pushed
 * containers to the rows in im.db. A test usually takes a reference, connects, answers the
 * subscribe request and pushes a cycle of three containers in order: conversation, members,
 * messages. The conversation appears once the announced counts are met. Database writes happen
 * later on a worker, so tests poll with run_until before they compare rows. Other tests cover
 * restarts, refused answers, malformed items, failed writes and the making and freeing of the
 * attachment store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "phone/im/attach/im_attachment_store.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/model_test/im_model_test_support.h"
#include "tests/support/attachment_store_home.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_fault_vfs.h"

namespace im_model_testing {
namespace {

constexpr uint64_t CONV = 9;
// Both bits together are 12, the flags value expected for Ada in the members table; Bob has 4.
constexpr uint32_t SELF_ACTIVE = (1u << 2) | (1u << 3);
constexpr uint32_t ACTIVE = 1u << 2;
constexpr int STATE_IM = 13;
constexpr int STATE_ACCOUNT = 17;

// The reply with a mention: metadata encrypted under tag 5188 of its IV.
Body reply_message() {
  // Built from the inside out, since a body must be complete before it is placed in another. The
  // quoted reply repeats message 1, "hello" from member 1.
  Body reply_payload = Body::items();
  reply_payload.text(5179, "hello");
  Body reply = Body::items();
  reply.u32_item(5169, 1).u32_item(5170, 1).u64_item(5171, 1700000001).u32_item(5172, 0).container(5178, reply_payload);
  Body mention = Body::items();
  // The numbers 0 and 4 fit the four characters "@Bob" at the start of the text. The 1 is Bob's
  // member index, which the test looks for in the stored metadata.
  mention.u32_item(5192, 0).u32_item(5193, 4).u32_item(5153, 1);
  Body meta = Body::items();
  meta.u32_item(5189, 1).container(5190, reply).container(5191, mention);
  std::string text = "@Bob yes";
  Body payload = Body::items();
  // The 2 agrees with the index in item 5169 below. Text and metadata are encrypted under
  // different tags, and the metadata takes its own item key, 5188, as the tag.
  payload.item(5179, encrypt_for(2, 0, std::vector<uint8_t>(text.begin(), text.end())));
  payload.item(5188, encrypt_for(2, 5188, meta.bytes));
  Body m = Body::items();
  m.u32_item(5169, 2).u32_item(5170, 0).u64_item(5171, 1700000002).u32_item(5172, 0).container(5178, payload);
  return m;
}

Body attachment_message() {
  // The attachment has an IV of its own, sent along in item 5237. The receiver needs it to read
  // the name and the attributes, which are encrypted under their item keys 5238 and 5248.
  im_crypt_iv iv = {};
  for (int i = 0; i < 16; i++) iv.iv[i] = uint8_t(0xA0 + i);
  std::string name = "photo.png";
  Body attrs = Body::items();
  attrs.u32_item(5249, 640).u32_item(5250, 480).item(5251, {1, 2, 3, 4, 5});
  Body att = Body::items();
  att.u32_item(5233, 1).u64_item(5234, 4096).text(5235, "attachment-1").item(5236, std::vector<uint8_t>(16, 0x11));
  att.item(5237, std::vector<uint8_t>(iv.iv, iv.iv + 16));
  att.item(5238, encrypt_under(iv, 5238, std::vector<uint8_t>(name.begin(), name.end())));
  att.text(5240, "image/png").item(5248, encrypt_under(iv, 5248, attrs.bytes));
  Body payload = Body::items();
  payload.container(5232, att);
  Body m = Body::items();
  // The stored row shows these numbers again as index 3, origin 1 and type 14. The message has no
  // text, so its payload_string column is empty.
  m.u32_item(5169, 3).u32_item(5170, 1).u64_item(5171, 1700000003).u32_item(5172, 14).container(5178, payload);
  return m;
}

// Sends one complete cycle. The order matters, as the two lists belong to the conversation
// announced first, and the counts 2 and 3 must match the containers that follow them.
void push_cycle(uint64_t change_sequence = 7) {
  push(5120, conversation(CONV, change_sequence, 3));
  Body members = Body::items();
  members.u32_item(5201, 2).container(5152, member(0, "Ada", SELF_ACTIVE)).container(5152, member(1, "Bob", ACTIVE));
  push(5200, members);
  Body messages = Body::items();
  messages.u32_item(5206, 3).container(5168, text_message(1, 1, "hello")).container(5168, reply_message());
  messages.container(5168, attachment_message());
  push(5205, messages);
}

TEST_F(ModelTest, CycleOfTwoMembersAndThreeMessagesIsStoredDecrypted) {
  im_conversation_ref *ref = take(CONV);
  settle();
  // Nothing in im.db: the load fails, the subscription waits for a connection.
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), CONV), IM_SUBSCRIPTION_PENDING_UNLOADED);
  EXPECT_TRUE(rec().sent_of(3072).empty());
  connect();
  // The subscription was waiting, and connecting sends it without a further call.
  ASSERT_EQ(rec().sent_of(3072).size(), 1u);
  answer_subscribe(0);
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), CONV), IM_SUBSCRIPTION_REQUESTED);
  // The answer alone does not make the subscription data available; it can be read once the first
  // cycle is complete.
  EXPECT_EQ(im_subscription_data_get(im_subscription_model_get(), CONV), nullptr);
  push_cycle();
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), CONV), IM_SUBSCRIPTION_ACTIVE);
  const im_subscription_data *data = im_subscription_data_get(im_subscription_model_get(), CONV);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data->sapi_token, "sapi-token");
  im_conversation *c = im_model_find_conversation(model, CONV);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->change_sequence, 7u);
  EXPECT_EQ(im_messages_model_count(c->messages), 3u);
  // The model already has the messages at this point, but the rows are written later, so this
  // waits for both tables.
  ASSERT_TRUE(run_until([&] {
    return sql("select count(*) from messages;") == "3\n" && sql("select count(*) from members;") == "2\n";
  }));
  EXPECT_EQ(sql("select id, type, title, change_sequence from conversations;"), "9|1|Team|7\n");
  EXPECT_EQ(sql("select member_index, name, flags from members order by member_index;"), "0|Ada|12\n1|Bob|4\n");
  // Columns are split by a bar and rows by a newline. The reply and the mention text appear in the
  // clear, which shows that they were decrypted before being stored.
  EXPECT_EQ(sql("select message_index, cloud_index, type, origin, payload_string from messages order by 1;"),
            "1|1|0|1|hello\n2|2|0|0|@Bob yes\n3|3|14|1|\n");
  std::string meta = sql("select metadata from messages where message_index = 2;");
  // The quoted text and the mentioned member come from the encrypted metadata of message 2.
  EXPECT_NE(meta.find("hello"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"member_index\":1"), std::string::npos) << meta;
  std::string att = sql("select attachment_id, attachment_state, attachment_meta from messages where message_index = 3;");
  EXPECT_NE(att.find("attachment-1|8|"), std::string::npos) << att;
  EXPECT_NE(att.find("photo.png"), std::string::npos) << att;
  EXPECT_NE(att.find("640"), std::string::npos) << att;
  im_model_return_ref(model, ref);
  // The last return frees the conversation, so c must not be used from here on.
  EXPECT_EQ(im_model_find_conversation(model, CONV), nullptr);
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), CONV), IM_SUBSCRIPTION_NONE);
  EXPECT_EQ(rec().sent_of(3073).size(), 1u);
}

TEST_F(ModelTest, TenChangesWithinOnePassRaiseTheChangeSequenceOnceAndPushOnce) {
  im_conversation_ref *ref = take(CONV);
  settle();
  connect();
  answer_subscribe(0);
  push_cycle();
  settle(200);
  im_conversation *c = im_model_find_conversation(model, CONV);
  ASSERT_NE(c, nullptr);
  uint64_t before = c->ecapi_change_sequence;
  // Drops the pushes caused by the first cycle, so that the count below belongs to the changes
  // made here.
  rec().pushes.clear();
  // The loop is not run between these calls. The ten conversation changes and the member change
  // gather and are handled together in the next pass.
  for (int i = 0; i < 10; i++) ASSERT_EQ(im_model_update_conversation(model, CONV), ERROR_SUCCESS);
  ASSERT_EQ(im_model_update_member(model, CONV, 1), ERROR_SUCCESS);
  settle(200);
  EXPECT_EQ(c->ecapi_change_sequence, before + 1);
  EXPECT_EQ(rec().pushes_of(STATE_IM), 1);
  // The member carries the new sequence of the conversation, so its change can be told from older
  // ones.
  EXPECT_EQ(im_conversation_find_member(c, 1)->change_seq, c->ecapi_change_sequence);
  EXPECT_EQ(im_model_update_conversation(model, 77), ERROR_NOT_FOUND);
  im_model_return_ref(model, ref);
}

TEST_F(ModelTest, RestartLoadsFromImDbAndSubscribesWithTheStoredSequenceAfterEndOfResponses) {
  im_conversation_ref *ref = take(CONV);
  settle();
  connect();
  answer_subscribe(0);
  // The sequence 41 differs from the default 7, so finding it in the later request shows that it
  // came from the stored row.
  push_cycle(41);
  // The rows must be in im.db before the model is freed, or the second run would have nothing to
  // load.
  ASSERT_TRUE(run_until([&] { return sql("select count(*) from messages;") == "3\n"; }));
  settle(200);
  im_model_return_ref(model, ref);
  free_model();
  rec().clear();

  // A new run, the service not reachable.
  make_model();
  bool loaded = false;
  im_ref_options options = {};
  // Sets the flag on success alone. A failed load leaves it false, and the wait below then fails.
  options.callback = [](error_code err, void *user) { *static_cast<bool *>(user) = err == ERROR_SUCCESS; };
  options.user = &loaded;
  ASSERT_EQ(im_model_take_ref(model, CONV, &options, &ref), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return loaded; }));
  im_conversation *c = im_model_find_conversation(model, CONV);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->title, "Team");
  EXPECT_EQ(im_messages_model_count(c->messages), 3u);
  im_message *m = nullptr;
  ASSERT_EQ(im_messages_model_get_by_cloud_index(c->messages, 2, &m), ERROR_SUCCESS);
  EXPECT_STREQ(m->payload_string, "@Bob yes");
  // The loaded conversation gives a different waiting state from the one used when nothing is
  // stored.
  EXPECT_EQ(im_subscription_state(im_subscription_model_get(), CONV), IM_SUBSCRIPTION_PENDING_LOADED);
  // Being connected is not enough here: the subscribe request goes out at the end-of-responses
  // notice, with the stored sequence in it.
  im_model_notify(model, IM_NOTIFY_CONNECTED);
  EXPECT_TRUE(rec().sent_of(3072).empty());
  im_model_notify(model, IM_NOTIFY_END_OF_RESPONSES);
  auto subs = rec().sent_of(3072);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->inner_u64(5120, 5128), 41u);
  im_model_return_ref(model, ref);
}

// One row of the table: the answers to give, then the state expected for the first conversation.
// The last number is the total of subscribe requests after the retry timer and is looked at just
// when a retry line is expected.
struct answer_case {
  const char *name;
  std::vector<uint32_t> statuses;  // one conversation each, answered in turn
  bool token;
  bool disconnect;
  uint32_t state;
  int retry_lines;
  size_t subscribes_after_timer;
};

TEST_F(ModelTest, SubscriptionAnswers) {
  // In the retry row two conversations are subscribed and both are told to try again. They share
  // one timer, so the log line comes once, and when it fires both are sent again: 2 requests
  // before and 2 after make 4. An answer of success without a token ends the subscription just as
  // a failure does.
  const answer_case cases[] = {
      {"success", {0}, true, false, IM_SUBSCRIPTION_REQUESTED, 0, 1},
      {"success without SAPI token", {0}, false, false, IM_SUBSCRIPTION_NONE, 0, 1},
      {"failure", {1}, true, false, IM_SUBSCRIPTION_NONE, 0, 1},
      {"two retries before the timer", {2, 2}, true, false, IM_SUBSCRIPTION_PENDING_UNLOADED, 1, 4},
      {"disconnect while requested", {}, true, true, IM_SUBSCRIPTION_PENDING_UNLOADED, 0, 1},
  };
  for (const answer_case &k : cases) {
    SCOPED_TRACE(k.name);
    // Rows use ids of their own, 100 to 104, so nothing left from one row is mistaken for the
    // next. Further conversations in a row add 1000, as 103 and 1103 in the retry row.
    uint64_t id = 100 + (&k - cases);
    rec().clear();
    log_capture log(DEBUG_LEVEL_WARNING);
    im_conversation_ref *ref = take(id, false, true);
    connect();
    ASSERT_EQ(im_subscribe(im_subscription_model_get(), id, false), ERROR_SUCCESS);
    ASSERT_EQ(rec().sent_of(3072).size(), 1u);
    for (size_t i = 0; i < k.statuses.size(); i++) {
      if (i > 0) {
        // The first conversation was subscribed above. A later one is subscribed after the one
        // before it has been answered, so an answer has one open request to go to.
        ASSERT_EQ(im_subscribe(im_subscription_model_get(), id + 1000 * i, false), ERROR_SUCCESS);
      }
      answer_subscribe(k.statuses[i], k.token);
    }
    if (k.disconnect) im_model_notify(model, IM_NOTIFY_DISCONNECTED);
    EXPECT_EQ(im_subscription_state(im_subscription_model_get(), id), k.state);
    EXPECT_EQ(log.count("Scheduling subscription retry"), k.retry_lines);
    if (k.retry_lines) {
      ASSERT_TRUE(run_until([&] { return rec().sent_of(3072).size() >= k.subscribes_after_timer; }, 4000));
      EXPECT_EQ(im_subscription_state(im_subscription_model_get(), id), IM_SUBSCRIPTION_REQUESTED);
    }
    im_model_return_ref(model, ref);
    for (size_t i = 0; i < k.statuses.size(); i++) im_unsubscribe(im_subscription_model_get(), id + 1000 * i);
    // Leaves the model disconnected, so that the next row connects from the same starting point.
    im_model_notify(model, IM_NOTIFY_DISCONNECTED);
  }
}

// The feed pushes the containers of one case. The log text is null where no line is looked for.
struct parse_case {
  const char *name;
  std::function<void()> feed;
  bool complete;
  size_t messages;
  const char *log;
};

TEST_F(ModelTest, ParserCases) {
  auto members2 = [] {
    Body b = Body::items();
    b.u32_item(5201, 2).container(5152, member(0, "Ada", SELF_ACTIVE)).container(5152, member(1, "Bob", ACTIVE));
    return b;
  };
  auto messages = [](std::vector<uint32_t> indexes, int32_t count) {
    Body b = Body::items();
    // A negative count leaves the count item out, as in the second part of a split list or where
    // the count is missing altogether.
    if (count >= 0) b.u32_item(5206, static_cast<uint32_t>(count));
    for (uint32_t i : indexes) b.container(5168, text_message(i, 0, "m" + std::to_string(i)));
    return b;
  };
  const parse_case cases[] = {
      {"whole", [&] { push(5120, conversation(CONV, 5, 2)), push(5200, members2()), push(5205, messages({1, 2}, 2)); },
       true, 2, nullptr},
      {"messages split over two items",
       [&] {
         push(5120, conversation(CONV, 5, 2));
         push(5200, members2());
         push(5205, messages({1}, 2));
         // The second part brings no count and is added to the first. One of two messages leaves
         // the cycle partial, and this one completes it.
         push(5205, messages({2}, -1));
       },
       true, 2, "Partial update cycle for 9"},
      {"interrupted by a second change sequence",
       [&] {
         push(5120, conversation(CONV, 5, 2));
         push(5200, members2());
         push(5205, messages({1}, 2));
         // A new sequence before the old cycle was complete drops the old half. The result is the
         // two messages of sequence 6, without the one from sequence 5 being counted in.
         push(5120, conversation(CONV, 6, 2));
         push(5200, members2());
         push(5205, messages({1, 2}, 2));
       },
       true, 2, "Update cycle for 9 interrupted"},
      {"counts never sent",
       [&] { push(5120, conversation(CONV, 5, 2)), push(5200, members2()), push(5205, messages({1, 2}, -1)); },
       false, 0, nullptr},
      {"a message of an unsupported type kept without payload",
       [&] {
         push(5120, conversation(CONV, 5, 2));
         push(5200, members2());
         Body b = messages({1}, 2);
         Body payload = Body::items();
         payload.item(5179, {1, 2, 3});
         Body odd = Body::items();
         // Type 13 is not supported, but the message still counts towards the 2 announced. If it
         // were dropped, the cycle would never complete.
         odd.u32_item(5169, 2).u32_item(5170, 1).u64_item(5171, 1700000002).u32_item(5172, 13).container(5178, payload);
         b.container(5168, odd);
         push(5205, b);
       },
       true, 2, "Unsupported message type:13."},
      {"short member count", [&] {
         push(5120, conversation(CONV, 5, 2));
         Body b = Body::items();
         // Two bytes where a 32-bit count is expected. The cycle is rejected, so no conversation
         // appears.
         b.item(5201, {0, 2});
         push(5200, b);
       },
       false, 0, "Rejecting update cycle for 9"},
  };
  for (const parse_case &k : cases) {
    SCOPED_TRACE(k.name);
    log_capture log;
    // Taken without loading, so the row starts from the pushed data and not from what an earlier
    // row stored.
    im_conversation_ref *ref = take(CONV, false, true);
    connect();
    ASSERT_EQ(im_subscribe(im_subscription_model_get(), CONV, false), ERROR_SUCCESS);
    answer_subscribe(0);
    k.feed();
    im_conversation *c = im_model_find_conversation(model, CONV);
    EXPECT_EQ(c != nullptr, k.complete);
    if (c) {
      EXPECT_EQ(im_messages_model_count(c->messages), k.messages);
      for (uint32_t i = 1; i <= k.messages; i++) {
        im_message *m = nullptr;
        ASSERT_EQ(im_messages_model_get_by_cloud_index(c->messages, i, &m), ERROR_SUCCESS);
        // Only texts carry a payload here.
        EXPECT_EQ(m->payload_string != nullptr, m->type == IM_MESSAGE_STRING) << i;
      }
    }
    if (k.log) {
      EXPECT_TRUE(log.has(k.log)) << k.log;
    }
    im_model_return_ref(model, ref);
    // A row may end with a half-read cycle. Without this call the next row would begin in the
    // middle of it.
    im_evsip_clear_parse_state();
    im_model_notify(model, IM_NOTIFY_DISCONNECTED);
    rec().clear();
  }
}

// Conversation 9 subscribed, its first cycle in and stored.
im_conversation_ref *subscribed(ModelTest &t) {
  im_conversation_ref *ref = t.take(CONV);
  t.settle();
  t.connect();
  t.answer_subscribe(0);
  push_cycle();
  // Noted with EXPECT because the function returns a value; callers check HasFailure before they
  // go on.
  EXPECT_TRUE(t.run_until([&] { return t.sql("select count(*) from messages;") == "3\n"; }));
  return ref;
}

TEST_F(ModelTest, AGroupWhoseSelfIsNoLongerActiveKeepsOnlyItsLastMessageInImDb) {
  im_conversation_ref *ref = subscribed(*this);
  ASSERT_FALSE(HasFailure());
  // The next cycle has the self member without ACTIVE: the conversation
  // becomes a stub that shows and keeps its last message alone.
  push(5120, conversation(CONV, 8, 3));
  Body members = Body::items();
  // The member has the self flag alone, without the active one. That turns the group into a stub,
  // although this cycle brings no new messages.
  members.u32_item(5201, 1).container(5152, member(0, "Ada", 1u << 3));
  push(5200, members);
  Body none = Body::items();
  none.u32_item(5206, 0);
  push(5205, none);
  im_conversation *c = im_model_find_conversation(model, CONV);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(im_messages_model_start(c->messages), 3u);
  EXPECT_EQ(im_messages_model_count(c->messages), 1u);
  // The older rows are deleted later by the worker, so the table is polled until message 3 alone
  // is left.
  EXPECT_TRUE(run_until([&] { return sql("select cloud_index from messages;") == "3\n"; }))
      << sql("select cloud_index from messages;");
  im_model_return_ref(model, ref);
}

// Texts that come while no write succeeds (a full disk) reach im.db once
// writes succeed again, though nothing else happens in the conversation.
TEST_F(ModelTest, MessagesWhoseWriteFailedAreWrittenOnceTheDiskTakesThem) {
  // The store has to be opened again after this object exists, because SQLite binds a connection
  // to its VFS when the database is opened.
  sqlite_fault_vfs faults;
  ASSERT_TRUE(reopen_store());
  im_conversation_ref *ref = subscribed(*this);
  ASSERT_FALSE(HasFailure());
  settle(200);
  // From here on writes fail, while the model goes on taking messages into memory.
  sqlite_fault_vfs::full = true;
  push(5120, conversation(CONV, 8, 5));
  Body members = Body::items();
  members.u32_item(5201, 2).container(5152, member(0, "Ada", SELF_ACTIVE)).container(5152, member(1, "Bob", ACTIVE));
  push(5200, members);
  Body messages = Body::items();
  messages.u32_item(5206, 2).container(5168, text_message(4, 1, "four")).container(5168, text_message(5, 1, "five"));
  push(5205, messages);
  im_conversation *c = im_model_find_conversation(model, CONV);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(run_until([&] { return im_messages_model_count(c->messages) == 5; }))
      << im_messages_model_count(c->messages);
  // Waits until a write has really failed. Without this the test could pass before the full disk
  // had any effect.
  ASSERT_TRUE(run_until([&] { return sqlite_fault_vfs::failures > 0; }));
  settle(300);
  EXPECT_EQ(sql("select count(*) from messages;"), "3\n");
  sqlite_fault_vfs::full = false;
  // Nothing is pushed or changed after the disk takes writes again, so the rows can come from a
  // retry of the model alone. The long limit leaves time for that.
  EXPECT_TRUE(run_until([&] { return sql("select count(*) from messages;") == "5\n"; }, 20000));
  // The rows are sorted by text, so "five" comes before "four".
  EXPECT_EQ(sql("select payload_string from messages where message_index > 3 order by 1;"), "five\nfour\n");
  im_model_return_ref(model, ref);
  // The model and the store go before the end of the test, since the faults object they write
  // through is destroyed there, ahead of the fixture.
  free_model();
  store.stop();
}

TEST_F(ModelTest, SubscriptionEdges) {
  im_subscription_model *subs = im_subscription_model_get();
  // A resubscription may not ask for a sequence the conversation has not
  // reached.
  im_conversation_ref *ref = take(CONV);
  settle();
  connect();
  answer_subscribe(0);
  push_cycle(3);
  ASSERT_EQ(im_subscription_state(subs, CONV), IM_SUBSCRIPTION_ACTIVE);
  size_t sent = rec().sent_of(3072).size();
  // The conversation stands at 3. Asking from 5 is refused, sends nothing and leaves the 3 as it
  // is, while 2 is accepted and goes out in the request.
  EXPECT_EQ(im_resubscribe(subs, CONV, 5), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(rec().sent_of(3072).size(), sent);
  EXPECT_EQ(im_model_find_conversation(model, CONV)->change_sequence, 3u);
  EXPECT_EQ(im_resubscribe(subs, CONV, 2), ERROR_SUCCESS);
  ASSERT_EQ(rec().sent_of(3072).size(), sent + 1);
  EXPECT_EQ(rec().sent_of(3072).back()->inner_u64(5120, 5128), 2u);
  EXPECT_EQ(im_resubscribe(subs, 77, 0), ERROR_NOT_FOUND);
  im_model_return_ref(model, ref);
  // A pending subscription leaves without a word to the service.
  im_model_notify(model, IM_NOTIFY_DISCONNECTED);
  rec().clear();
  // Sizes are compared with this value, so it does not matter what else the subscription model
  // holds.
  size_t before = im_subscription_model_size(subs);
  ASSERT_EQ(im_subscribe(subs, 88, false), ERROR_SUCCESS);
  EXPECT_EQ(im_subscription_state(subs, 88), IM_SUBSCRIPTION_PENDING_UNLOADED);
  EXPECT_EQ(im_subscription_model_size(subs), before + 1);
  EXPECT_EQ(im_unsubscribe(subs, 88), ERROR_SUCCESS);
  EXPECT_EQ(im_subscription_state(subs, 88), IM_SUBSCRIPTION_NONE);
  EXPECT_EQ(im_subscription_model_size(subs), before);
  EXPECT_TRUE(rec().sent.empty());
}

TEST_F(ModelTest, ContainerWithoutSubscriptionCreatesNothing) {
  log_capture log;
  // Conversation 55 was not subscribed, so its container is refused and not even an incomplete
  // conversation is made.
  push(5120, conversation(55, 1, 0));
  EXPECT_TRUE(log.has("Failed to parse EVSIP fragment (key=5120)"));
  EXPECT_EQ(im_model_find_incomplete_conversation(model, 55), nullptr);
  EXPECT_EQ(im_model_find_conversation(model, 55), nullptr);
  // The lists that follow find no cycle.
  Body b = Body::items();
  b.u32_item(5201, 0);
  push(5200, b);
  EXPECT_TRUE(log.has("Failed to parse EVSIP fragment (key=5200)"));
}

TEST_F(ModelTest, ItemValuesAreCheckedBeforeUse) {
  im_conversation_ref *ref = take(CONV, false, true);
  connect();
  ASSERT_EQ(im_subscribe(im_subscription_model_get(), CONV, false), ERROR_SUCCESS);
  answer_subscribe(0);
  // Three SAPI ports, one of them beyond 16 bits; an invalid title.
  Body c = conversation(CONV, 3, 0);
  // Three 32-bit numbers, high byte first: 0x1F90 is 8080, 0x10000 is 65536 and 0x400 is 1024. The
  // one that does not fit 16 bits keeps its place as 0, so the third port does not move up.
  c.item(5133, {0, 0, 0x1F, 0x90, 0, 1, 0, 0, 0, 0, 0x04, 0x00});
  // 0xC3 starts a two-byte character, but 0x28 is a plain bracket: the first byte becomes U+FFFD
  // and the bracket stays. The bytes 0xED 0xA0 0x80 would be a surrogate, which UTF-8 does not
  // allow, and each of the three is replaced.
  c.item(5124, {'a', 0xC3, 0x28, 'b', 0xED, 0xA0, 0x80, 0});
  push(5120, c);
  // Only the first container has come, so the conversation is found among the incomplete ones.
  im_conversation *incomplete = im_model_find_incomplete_conversation(model, CONV);
  ASSERT_NE(incomplete, nullptr);
  EXPECT_EQ(incomplete->sapi_port_count, 3u);
  EXPECT_EQ(incomplete->sapi_ports[0], 8080);
  EXPECT_EQ(incomplete->sapi_ports[1], 0);  // 65536 is no port
  EXPECT_EQ(incomplete->sapi_ports[2], 1024);
  for (uint32_t i = 3; i < IM_SAPI_PORTS; i++) EXPECT_EQ(incomplete->sapi_ports[i], 0);
  EXPECT_STREQ(incomplete->description, "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  struct short_case {
    uint32_t key;
    std::vector<uint8_t> value;
  };
  // Values of the wrong length: 2 bytes, 7 bytes where the sequence takes 8, and 15 and 17 bytes
  // on either side of 16.
  const short_case shorts[] = {{5125, {0, 1}}, {5128, {0, 0, 0, 0, 0, 0, 1}}, {5134, std::vector<uint8_t>(15, 1)},
                               {5134, std::vector<uint8_t>(17, 1)}};
  for (const short_case &s : shorts) {
    SCOPED_TRACE(s.key);
    log_capture log;
    Body b = Body::items();
    // The conversation id is valid, so the failure must come from the item after it.
    b.u64_item(5121, CONV).item(s.key, s.value);
    push(5120, b);
    EXPECT_TRUE(log.has("Failed to parse EVSIP fragment (key=5120): ")) << s.key;
  }
  im_model_return_ref(model, ref);
}

TEST_F(ModelTest, StorageContainerFillsTheAccountEvenWithUnknownKeys) {
  Body only_unknown = Body::items();
  // The key is not known, yet the container still leads to one account push.
  only_unknown.u64_item(5299, 5);
  push(5280, only_unknown);
  EXPECT_EQ(rec().pushes_of(STATE_ACCOUNT), 1);
  Body figures = Body::items();
  // Five different figures, so that two fields filled the wrong way round would show.
  figures.u64_item(5283, 10).u64_item(5284, 100).u64_item(5285, 20).u64_item(5286, 200).u64_item(5287, 4096);
  push(5280, figures);
  EXPECT_EQ(rec().pushes_of(STATE_ACCOUNT), 2);
  const phone_offline_state_record *s = phone_offline_state();
  EXPECT_EQ(s->owner.user_used, 10);
  EXPECT_EQ(s->owner.user_total, 100);
  EXPECT_EQ(s->owner.org_used, 20);
  EXPECT_EQ(s->owner.org_total, 200);
  EXPECT_EQ(s->owner.max_file_size, 4096);
}

// Making the model makes the attachment store in the data folder and its
// worker, and reads the account row a previous run stored; freeing the
// model gives both back, and signing out empties the store.
TEST_F(ModelTest, TheModelMakesTheAttachmentCachesAndReadsTheStoredAccountRow) {
  const std::string folder = data_home().path + "/Quorvane/Quorvane/store";
  ASSERT_NE(im_attachment_store_get(), nullptr);
  char made[4096];
  path_cstr(&im_attachment_store_get()->folder, made, sizeof made);
  EXPECT_EQ(made, folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_NE(im_attachment_worker_get(), nullptr);

  phone_offline_endpoint_row row;
  // Starts from the current state and changes one field, which gives the second run a value to
  // recognise.
  phone_offline_state_build_row(&row);
  row.dnd_end_time = 1700000123;
  phone_offline_state_store_row(&row);
  ASSERT_TRUE(run_until([&] { return sql("select count(*) from endpoint;") == "1\n"; }));
  free_model();
  EXPECT_EQ(im_attachment_store_get(), nullptr);
  EXPECT_EQ(im_attachment_worker_get(), nullptr);
  // The state outlives the model. It is reset so that the time found later must have been read
  // from the database.
  phone_offline_state_reset();

  make_model();
  EXPECT_TRUE(run_until([] { return phone_offline_state()->dnd_end_time == 1700000123; }))
      << "the stored account row was not read";
  const std::string kept = folder + "/kept.png";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // check.
  std::ofstream(kept) << "picture";
  ASSERT_TRUE(std::filesystem::exists(kept));
  im_model_notify(model, IM_NOTIFY_SIGNED_OUT);
  // The clearing removes the folder with its files and makes it again.
  EXPECT_TRUE(run_until([&] { return !std::filesystem::exists(kept) && std::filesystem::is_directory(folder); }))
      << "signing out left the store's files or no store";
  phone_offline_state_reset();
}

// A part that cannot be made fails the creation with its own line; what
// was made is given back and no model is published, so the next creation
// starts afresh.
TEST_F(ModelTest, CreationFailuresGiveBackWhatWasMade) {
  // A way to make the creation fail, with the error and the log lines it must give.
  struct failure {
    const char *name;
    std::function<void()> arrange;
    error_code result;
    std::vector<std::string> lines;
  } rows[] = {
      {"data folder is a file",
       [] {
         // A plain file stands where the data folder should be, so the store cannot make its own
         // folder below it.
         std::ofstream(data_home().path + "/Quorvane/file") << "x";
         attachment_data_home(data_home().path, "file");
       },
       ERROR_UNKNOWN,
       {"Failed to create attachment store, err [", "im_cache_create failed"}},
      {"no message store", [] { rec().worker = nullptr; }, ERROR_NOT_INITIALISED,
       {"im_action_cache_load failed, err = [28]"}},
  };
  for (const failure &f : rows) {
    SCOPED_TRACE(f.name);
    // The fixture's model has to go first, so that the checks for null below speak of the failed
    // creation.
    free_model();
    f.arrange();
    log_capture log(DEBUG_LEVEL_WARNING);
    im_model *made = nullptr;
    EXPECT_EQ(im_model_create(store.loop, nullptr, &made), f.result);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(im_model_get(), nullptr);
    EXPECT_EQ(im_attachment_store_get(), nullptr);
    EXPECT_EQ(im_attachment_worker_get(), nullptr);
    for (const std::string &line : f.lines) EXPECT_TRUE(log.has(line)) << line;
    // Undoes both arrangements whichever row ran, then makes a working model again for the next
    // row and for the end of the test.
    rec().worker = store.worker;
    attachment_data_home(data_home().path);
    make_model();
  }
}

}  // namespace
}  // namespace im_model_testing
