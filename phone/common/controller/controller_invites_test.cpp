// The invitation queue over the real settings store (read back with the
// sqlite3 program) and a wrapped service.
#include "phone/common/controller/controller_invites.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/json/json.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"
#include "tests/support/controller_calls_test_support.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

using namespace controller_test;

namespace {

// Gives each test its own phone loop and a settings store in a temporary directory, and points the
// phone model at that store. The tests drive the controller directly and then look at three
// things: the events recorded for the service, the queue in the model and the stored text. Store
// calls answer through callbacks on the loop, so the helpers that read or preset the text step the
// loop until the answer is in. The shared connected and sends_succeed flags and the event list are
// reset before each test, and the store is closed before its loop is destroyed.
class Invites : public ::testing::Test {
 protected:
  void SetUp() override {
    log();
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_EQ(path_init_cstr(&file, (dir.path + "/settings.db").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(kv_store_async_open(&file, 0, ploop_get(), &store), ERROR_SUCCESS);
    model_get_phone()->settings_store = store;
    connected = false;
    sends_succeed = true;
    events.clear();
    // Lines logged during set-up are dropped, so a test matches only what it caused itself.
    log().take();
  }
  void TearDown() override {
    // The store is null when a test has already closed it.
    if (store) kv_store_async_close_blocking(store);
    // The condition is never true, so this steps the loop for about 50 ms and lets leftover
    // callbacks run while the loop still exists.
    run_until([] { return false; }, 50);
    model_get_phone()->settings_store = nullptr;
    model_delete_invites();
    ploop_destroy();
  }

  // Steps the loop until done() holds or ms milliseconds have passed. The condition is asked once
  // more at the end, so one that came true in the last step still counts.
  bool run_until(const std::function<bool()> &done, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) qzloop_step(ploop_get(), 10);
    return done();
  }
  // The stored text, read after every write queued before it.
  std::string stored() {
    // The callback writes into this local through a raw pointer, so the function has to wait for
    // it before returning. A failed read leaves the text empty.
    struct reply {
      bool done = false;
      std::string text;
    } r;
    kv_store_async_get_text(
        store, "pasta_invites",
        [](kv_store_op *op, void *arg) {
          auto *out = static_cast<reply *>(arg);
          const char *text = nullptr;
          if (kv_store_op_text(op, &text) == ERROR_SUCCESS) out->text = text;
          out->done = true;
        },
        &r);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(run_until([&] { return r.done; }));
    return r.text;
  }
  // Waits for the insert to finish, so a controller created afterwards finds the text in the
  // store.
  void preset(const char *text) {
    bool done = false;
    kv_store_async_insert_text(store, "pasta_invites", text, [](kv_store_op *, void *d) { *static_cast<bool *>(d) = true; },
                               &done);
    ASSERT_TRUE(run_until([&] { return done; }));
  }
  void connection(bool up) {
    // The flag changes before the message is handled, so code that reacts to the message already
    // sees the new state.
    connected = up;
    ploop_message_post_i(PMSG_EVSIP_CONNECTED, up ? 1 : 0);
    ploop_next();
  }
  uint32_t queued() { return slist_size(&model_get_phone()->invites); }

  temp_dir dir{"qz_invites_"};
  path file;
  kv_store_async *store = nullptr;
};

TEST_F(Invites, OneAtATimeAndAgainAfterReconnecting) {
  controller_invites_create();
  ASSERT_EQ(controller_invites_invite("ann@example.org"), ERROR_SUCCESS);
  ASSERT_EQ(controller_invites_invite("bo@example.org"), ERROR_SUCCESS);
  // Not connected yet, so both invitations are only queued and stored.
  EXPECT_EQ(count("invite"), 0);
  EXPECT_EQ(stored(), R"({"invites":[{"email":"ann@example.org","sent":false},{"email":"bo@example.org","sent":false}]})");
  connection(true);
  // Two are queued but only the head goes out; the trailing 2 is the invite reason.
  EXPECT_EQ(events, std::vector<std::string>{"invite ann@example.org 2"});
  ASSERT_EQ(controller_invites_update(), ERROR_SUCCESS);
  EXPECT_EQ(count("invite bo@example.org 2"), 1);
  // The answer removed ann and sent bo, yet the stored text still shows bo as unsent.
  EXPECT_EQ(stored(), R"({"invites":[{"email":"bo@example.org","sent":false}]})");
  // The answer never comes on a lost connection: the head goes again.
  connection(false);
  connection(true);
  // The count covers the whole test: one send before the connection dropped and one after it came
  // back.
  EXPECT_EQ(count("invite bo@example.org 2"), 2);
  ASSERT_EQ(controller_invites_update(), ERROR_SUCCESS);
  EXPECT_EQ(controller_invites_update(), ERROR_NO_DATA);
  EXPECT_EQ(stored(), R"({"invites":[]})");
}

TEST_F(Invites, AFailedSendIsTriedAgainOnTheNextChange) {
  connected = true;
  sends_succeed = false;
  ASSERT_EQ(controller_invites_invite("ann@example.org"), ERROR_SUCCESS);
  // The first send failed and left ann at the head. Queuing bo makes the controller try the head
  // again, which gives two attempts for ann and none for bo, who waits for ann's answer.
  sends_succeed = true;
  ASSERT_EQ(controller_invites_invite("bo@example.org"), ERROR_SUCCESS);
  EXPECT_EQ(count("invite ann@example.org 2"), 2);
  EXPECT_EQ(count("invite bo@example.org"), 0);
}

// An answer while the head was not out still answers it: the head is
// freed and the queue stored.
TEST_F(Invites, AnAnswerForAnUnsentHeadFreesItAndStoresTheQueue) {
  ASSERT_EQ(controller_invites_invite("ann@example.org"), ERROR_SUCCESS);
  ASSERT_EQ(controller_invites_invite("bo@example.org"), ERROR_SUCCESS);
  ASSERT_EQ(controller_invites_update(), ERROR_SUCCESS);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(stored(), R"({"invites":[{"email":"bo@example.org","sent":false}]})");
}

TEST_F(Invites, AddressesMustFitAndSignOutEmptiesTheQueue) {
  EXPECT_EQ(controller_invites_invite(std::string(256, 'a').c_str()), ERROR_INVALID_ARGUMENT);
  // 255 characters and the terminator fill the 256-byte field exactly. The queue size of 1 below
  // shows that the longer address was refused without being queued.
  ASSERT_EQ(controller_invites_invite(std::string(255, 'a').c_str()), ERROR_SUCCESS);
  EXPECT_EQ(queued(), 1u);
  controller_invites_invalidate();
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(stored(), R"({"invites":[]})");
  // The file holds it for any reader once the store is closed.
  kv_store_async_close_blocking(store);
  // Cleared so that TearDown does not close the store a second time.
  store = nullptr;
  model_get_phone()->settings_store = nullptr;
  EXPECT_EQ(sqlite_cli(dir.path + "/settings.db", "SELECT CAST(value AS TEXT) FROM kv_data WHERE key = 'pasta_invites';"),
            "{\"invites\":[]}\n");
}

TEST_F(Invites, TheStoredQueueIsLoadedAndSentWhenConnected) {
  preset(R"({"invites":[{"email":"ann@example.org"},{"email":"bo@example.org","sent":true}]})");
  connected = true;
  // No connection message is posted here: loading the queue while connected is enough to send its
  // head. The entry for ann has no "sent" and so counts as unsent.
  controller_invites_create();
  ASSERT_TRUE(run_until([&] { return queued() == 2; }));
  EXPECT_EQ(count("invite ann@example.org 2"), 1);
}

TEST_F(Invites, DamagedStoredQueuesAreLoggedAndKeepWhatWasRead) {
  preset(R"({"invites":[{"email":"ann@example.org"},{"email":"bo@example.org","extra":1}]})");
  controller_invites_create();
  ASSERT_TRUE(run_until([&] { return log().has("Error deserializing pasta_invites"); }));
  // ann was read before the bad second element and stays queued; bo is dropped.
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(log().has("Error: invites_container.pasta_invite.extra: [13]"));
  EXPECT_TRUE(log().has("found additional property 'extra', but !allow_additional_properties"));
  EXPECT_TRUE(log().has("Error: invites_container.invites: [13]"));

  model_delete_invites();
  ASSERT_EQ(controller_invites_invite("cy@example.org"), ERROR_SUCCESS);
  // Preset after the invitation, because queuing cy stores the queue under the same key and would
  // otherwise replace the damaged text.
  preset("{\"invites\": [");
  controller_invites_create();
  ASSERT_TRUE(run_until([&] { return log().has("Error parsing stored pasta_invites ({\"invites\": [)"); }));
  // Text that does not parse adds nothing and leaves cy in the queue.
  EXPECT_EQ(queued(), 1u);
}

TEST_F(Invites, TheStoredFormIsReadStrictly) {
  struct row {
    const char *json;
    const char *error;  // what the log line holds; null: accepted
  } rows[] = {
      {R"({"invites":[]})", nullptr},
      {R"({"invites":[{"email":"a","sent":false}]})", nullptr},
      {R"([])", "Error: invites_container: [13]Syntax error: expected object, got ARRAY"},
      {R"({})", "Error: invites_container.invites: [13]Syntax error: expected property 'invites' not found"},
      {R"({"invites":{}})", "invites_container.invites: [13]Syntax error: expected array, got OBJECT"},
      {R"({"invites":[],"more":1})", "invites_container.more: [13]Syntax error: found additional property 'more'"},
      {R"({"invites":[1]})", "invites_container.pasta_invite: [13]Syntax error: expected object, got INTEGER"},
      {R"({"invites":[{}]})", "invites_container.pasta_invite.email: [13]Syntax error: expected property 'email'"},
      {R"({"invites":[{"email":5}]})", "pasta_invite.email: [13]Syntax error: expected string, got INTEGER"},
      {R"({"invites":[{"email":"a","sent":1}]})", "pasta_invite.sent: [13]Syntax error: expected boolean, got INTEGER"},
      {R"({"invites":[{"Email":"a"}]})", "found additional property 'Email'"},
  };
  for (const row &r : rows) {
    // Without this, a line logged for an earlier row could satisfy the check for this one.
    log().take();
    arbitree tree;
    ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
    // Each row is well-formed JSON, so a refusal comes from the queue's reader and not from the
    // parser.
    ASSERT_EQ(arbitree_from_json(&tree, r.json), ERROR_SUCCESS) << r.json;
    invites_container queue;
    slist_init(&queue);
    error_code err = phone_json_to_invites_container(arbitree_get_root(&tree), &queue);
    EXPECT_EQ(err, r.error ? ERROR_SYNTAX : ERROR_SUCCESS) << r.json;
    if (r.error) {
      EXPECT_TRUE(log().has(r.error)) << r.json << "\n" << (log().lines.empty() ? "" : log().lines[0]);
    }
    // Needed after failures too, since elements read before the error remain in the queue.
    phone_reset_invites_container(&queue);
    arbitree_destroy(&tree);
  }
  // 255 bytes fit the field with its terminator, 256 do not.
  for (size_t n : {255u, 256u}) {
    log().take();
    std::string json = R"({"invites":[{"email":")" + std::string(n, 'a') + R"("}]})";
    arbitree tree;
    ASSERT_EQ(arbitree_init_dynamic(&tree, 4096), ERROR_SUCCESS);
    ASSERT_EQ(arbitree_from_json(&tree, json.c_str()), ERROR_SUCCESS);
    invites_container queue;
    slist_init(&queue);
    EXPECT_EQ(phone_json_to_invites_container(arbitree_get_root(&tree), &queue), n == 255 ? ERROR_SUCCESS : ERROR_SYNTAX);
    if (n == 256) {
      EXPECT_TRUE(log().has("string too long (>256): aaaa"));
    }
    phone_reset_invites_container(&queue);
    arbitree_destroy(&tree);
  }
}

}  // namespace
