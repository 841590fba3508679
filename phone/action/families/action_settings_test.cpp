// The user interface's settings against a real store: what sqlite3 sees,
// reads after writes, clearing, a closed store and a store that refuses.

#include <gtest/gtest.h>

#include <string>

#include "base/qzc/os/path.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the settings actions against a database file in a temporary directory and checks both their
// replies and the rows on disk. The fixture opens the store and publishes it through the phone
// model, where the handlers look for it. `run` takes one action from its JSON to its reply,
// turning the loop when a read has to wait. `stored` closes the store, lets sqlite3 query the file
// and opens it again, so the tests must use the fixture's current pointer and not an older copy.
bool not_paused(void *p) { return static_cast<action *>(p)->state != ACTION_STATE_PAUSED; }

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    doubles().reset();
    file = dir.path + "/settings.db";
    path p;
    path_init_cstr(&p, file.c_str());
    ASSERT_EQ(kv_store_async_open(&p, 0, ploop_get(), &store), ERROR_SUCCESS);
    model_get_phone()->settings_store = store;
  }
  // The model's pointer is cleared before the store is closed, so no handler can find a closed
  // store. The loop turns that follow give messages still queued a chance to be handled before the
  // next test.
  void TearDown() override {
    model_get_phone()->settings_store = nullptr;
    if (store) kv_store_async_close_blocking(store);
    for (int i = 0; i < 10; i++) ploop_next();
  }
  // Runs one action to its end, through the store's answer when it waits.
  std::string run(const std::string &json, int *status = nullptr) {
    test_action t(json);
    // Only settings_get waits. Its second step is needed to free the request and finish the
    // action; the others finish in the first.
    if (t.step() == ERROR_NO_DATA_YET) {
      EXPECT_TRUE(run_loop_until(not_paused, &t.a, qz_dur_from_secs(10)));
      t.step();
    }
    EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
    if (status) *status = t.status();
    return t.reply();
  }
  // What sqlite3 reads once every queued write has landed.
  std::string stored(const std::string &sql) {
    kv_store_async_close_blocking(store);
    store = nullptr;
    std::string out = sqlite_cli(file, sql);
    path p;
    path_init_cstr(&p, file.c_str());
    EXPECT_EQ(kv_store_async_open(&p, 0, ploop_get(), &store), ERROR_SUCCESS);
    // Reopening gives a new pointer, and until it is published here the model still holds the
    // closed one. No action may run in between.
    model_get_phone()->settings_store = store;
    return out;
  }
  temp_dir dir{"qz_settings_"};
  std::string file;
  kv_store_async *store = nullptr;
};

TEST_F(Settings, ValuesRoundTripAndSqliteSeesTheirJson) {
  int status = 0;
  // A key that was not set yet is answered with null and status 200, not with an error.
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 1})", &status), "null");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(run(R"({"action": "settings_set", "key": 0, "value": true})"), "null");
  // 4000000000 is above 2147483647, so it would not survive a signed 32-bit integer on its way to
  // the store and back.
  EXPECT_EQ(run(R"({"action": "settings_set", "key": 2, "value": 4000000000})"), "null");
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 2})"), "4000000000");
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 0})"), "true");
  EXPECT_EQ(stored("SELECT key, CAST(value AS TEXT) FROM ecapi_settings_user ORDER BY key;"),
            "LAST_OPEN_TAB|4000000000\nSUPPRESS_PLUS_MENU_HINT|true\n");
  EXPECT_EQ(run(R"({"action": "settings_unset", "key": 2})"), "null");
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 2})"), "null");
  EXPECT_EQ(run(R"({"action": "settings_clear"})"), "null");
  // The pattern matches both the user and the device table, so a count of 0 shows that neither is
  // left.
  EXPECT_EQ(stored("SELECT count(*) FROM sqlite_master WHERE name LIKE 'ecapi_settings_%';"), "0\n");
  // The read queues the table's creation again, so it finds an empty table and gives null.
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 0})"), "null");
}

TEST_F(Settings, ArgumentErrorsAndUnreadableValues) {
  // Each row fails at a different check: the value's type, an unknown key, a key beyond 32 bits, a
  // missing value and a missing key. 4294967297 is 2^32 + 1 and would become the valid key 1 if it
  // were cut to 32 bits.
  struct {
    const char *json;
    const char *reply;
    int status;
  } rows[] = {
      {R"({"action": "settings_set", "key": 0, "value": 1})",
       R"({"error_code":5,"error_message":"Wrong argument type for action settings_set: value is wrong type, expected BOOLEAN."})", 400},
      {R"({"action": "settings_set", "key": 3, "value": 1})",
       R"({"error_code":8,"error_message":"Invalid argument for action settings_set: unknown key: 3."})", 400},
      // A key outside 32 bits is no key, whatever its low bits.
      {R"({"action": "settings_get", "key": 4294967297})",
       R"({"error_code":8,"error_message":"Invalid argument for action settings_get: unknown key: 4294967297."})", 400},
      {R"({"action": "settings_set", "key": 1})",
       R"({"error_code":4,"error_message":"Missing argument \"value\" for action settings_set."})", 400},
      {R"({"action": "settings_unset"})",
       R"({"error_code":4,"error_message":"Missing argument \"key\" for action settings_unset."})", 400},
  };
  for (const auto &r : rows) {
    int status = 0;
    EXPECT_EQ(run(r.json, &status), r.reply) << r.json;
    EXPECT_EQ(status, r.status) << r.json;
  }
  // Text that is not JSON, or a value of another type, reads as null.
  EXPECT_EQ(kv_store_async_create_table(store, "ecapi_settings_user", nullptr, nullptr), ERROR_SUCCESS);
  // Both texts are written to the store directly, since settings_set would refuse a boolean for an
  // integer key and could not produce broken JSON.
  EXPECT_EQ(kv_store_tbl_async_insert_text(store, "ecapi_settings_user", "CHAT_WALLPAPER", "{oops", nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(kv_store_tbl_async_insert_text(store, "ecapi_settings_user", "LAST_OPEN_TAB", "true", nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 1})"), "null");
  EXPECT_EQ(run(R"({"action": "settings_get", "key": 2})"), "null");
}

TEST_F(Settings, ClosedOrRefusingStore) {
  // Only the model's pointer is cleared; the fixture keeps the open store, which the second half
  // of the test publishes again.
  model_get_phone()->settings_store = nullptr;
  // All four actions look the store up through the same function, so they must fail with the same
  // text and status.
  for (const char *json : {R"({"action": "settings_get", "key": 0})", R"({"action": "settings_set", "key": 0, "value": true})",
                           R"({"action": "settings_unset", "key": 0})", R"({"action": "settings_clear"})"}) {
    int status = 0;
    std::string reply = run(json, &status);
    EXPECT_EQ(status, 409) << json;
    EXPECT_NE(reply.find("endpoint has no settings kv_store"), std::string::npos) << reply;
  }
  // A store that is closing queues nothing: the write is not reported as done.
  model_get_phone()->settings_store = store;
  // Here the store is present, so the lookup passes and the refusal comes from queueing. That is
  // an internal error with status 500, unlike the 409 for a missing store.
  store->closing = true;
  int status = 0;
  std::string reply = run(R"({"action": "settings_set", "key": 0, "value": true})", &status);
  // Set back before TearDown, which closes the store for real.
  store->closing = false;
  EXPECT_EQ(status, 500) << reply;
}

}  // namespace
