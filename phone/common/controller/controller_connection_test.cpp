// The connection steps, the heartbeat and the controller step, driven by
// loop messages on a real phone loop with a real settings store. The link
// wraps networking, the signalling connection and the steps' modules (see
// CMakeLists.txt), so each test sees what the controller asked of them.
#include "phone/common/controller/controller_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "base/cmdline/cmdline.h"
#include "base/json/json.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_connection_cache.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/connectivity.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store_async.h"
#include "tests/support/controller_calls_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace {

// Drives the real connection controller and checks the step it is in, the calls it made and what
// ended up in the store. Wrapped functions append entries to journal, so one string shows both the
// calls and their order; configured, media_port and tunnel_states are answers they give back. The
// fixture opens a fresh store and resets the controller before each test; the tests then post loop
// messages and let the loop run for a short while. Statics in the controller and the model live on
// between tests, so SetUp has to reset what a test depends on.
std::string journal;
bool configured;
uint16_t media_port;
uint32_t tunnel_states[10];
// Writes to the settings store since the test began or since the last store() call.
int store_writes;

}  // namespace

// The wrapped modules (see CMakeLists.txt).
extern "C" bool __wrap__Z24networking_is_configuredv() { return configured; }
// Networking starts the connection steps over, as the real one does.
extern "C" void __wrap__Z18networking_restartv() {
  // Noted before the restart runs, so this entry comes ahead of the evsip ones in the expected
  // strings.
  journal += "networking_restart;";
  controller_connection_restart();
}
// The linker sends calls of a wrapped symbol to __wrap_ plus its mangled name, and extern "C"
// keeps that name as written. It holds the name's length and the parameter types, here 22 for
// controller_evsip_start and v for no parameters, so a renamed function or changed signature needs
// a new name here.
extern "C" void __wrap__Z22controller_evsip_startv() { journal += "evsip_start;"; }
extern "C" void __wrap__Z21controller_evsip_stopv() { journal += "evsip_stop;"; }
extern "C" void __wrap__Z24controller_evsip_restartv() { journal += "evsip_restart;"; }
extern "C" void __wrap__Z27controller_evsip_disconnectv() { journal += "evsip_disconnect;"; }
extern "C" void __wrap__Z18provisioning_startv() { journal += "provisioning_start;"; }
extern "C" void __wrap__Z23controller_tunnel_startv() { journal += "tunnel_start;"; }
extern "C" void __wrap__Z24controller_upgrade_startv() { journal += "upgrade_start;"; }
// The steps' modules are not created here: stopping them is only noted.
extern "C" void __wrap__Z23controller_upgrade_stopv() {}
// These leave no entry, so they do not show in the restart strings the tests expect.
extern "C" void __wrap__Z24controller_upgrade_resetv() {}
extern "C" void __wrap__Z17provisioning_stopv() {}
extern "C" void __wrap__Z18provisioning_resetv() {}
extern "C" uint16_t __wrap__Z27tunnel_get_local_media_portv() { return media_port; }
extern "C" bool __wrap__Z19tunnel_is_connectedv() { return controller_test::tunnel_connected; }
// Ids are 100 plus the tunnel number, so tunnel 2 is reported as 102. The peer text comes with
// state 3 alone. The number must stay below 10, the size of tunnel_states.
extern "C" uint32_t __wrap__Z29tunnel_get_media_tunnel_statejPjPcm(uint32_t number, uint32_t *id, char *text,
                                                                   size_t size) {
  *id = 100 + number;
  snprintf(text, size, "%s", tunnel_states[number] == 3 ? "peer 10.0.0.1" : "");
  return tunnel_states[number];
}
extern "C" bool __wrap__Z40controller_pbx_report_media_tunnel_statejjjPKc(uint32_t number, uint32_t id, uint32_t state,
                                                                const char *text) {
  journal += "report(" + std::to_string(number) + "," + std::to_string(id) + "," + std::to_string(state) + "," +
             (text ? text : "-") + ");";
  return true;
}
extern "C" bool __wrap__Z35controller_pbx_send_connection_infoPK17connectivity_infot(const connectivity_info *,
                                                                                    uint16_t port) {
  journal += "connection_info(" + std::to_string(port) + ");";
  return true;
}
extern "C" void __wrap__Z26logging_remote_set_log_urlPKc(const char *text) {
  journal += std::string("log_url(") + (text ? text : "default") + ");";
}
extern "C" error_code __real__Z26kv_store_async_insert_textP14kv_store_asyncPKcS2_PFvP11kv_store_opPvES5_(
    kv_store_async *, const char *, const char *, kv_store_op_callback, void *);
// Counts the write and passes it on, so the store really changes. Calls from the tests themselves
// are counted as well.
extern "C" error_code __wrap__Z26kv_store_async_insert_textP14kv_store_asyncPKcS2_PFvP11kv_store_opPvES5_(
    kv_store_async *store, const char *key, const char *text, kv_store_op_callback callback, void *argument) {
  store_writes++;
  return __real__Z26kv_store_async_insert_textP14kv_store_asyncPKcS2_PFvP11kv_store_opPvES5_(store, key, text,
                                                                                             callback, argument);
}

namespace {

// A record as a sign-in could leave it. Zeroing first matters because fields not set here are
// serialised and compared too. The STBC address is given without a port, which lets a test see
// port 69 being added.
settings_connection sample_record(const char *pbx, const char *log_url) {
  settings_connection c;
  memset(&c, 0, sizeof c);
  qz_sock_addr_parse_str(&c.pbx_addr, pbx);
  snprintf(c.log_server_url, sizeof c.log_server_url, "%s", log_url);
  c.tunnel_keepalive_interval = 25;
  c.evsip_major = 0;
  c.evsip_minor = 15;
  c.fw_version = 0xE0810300u;
  c.fw_revision = 77;
  c.tunnel_tos = 46;
  c.selector.count = 1;
  c.stbc_addrs_length = 1;
  qz_sock_addr_parse_str(&c.stbc_addrs[0], "192.0.2.20");
  return c;
}

// Uses the same serialiser as the controller, so stored text can be compared character by
// character. The static buffer is copied into the returned string.
std::string record_json(const settings_connection &c) {
  arbitree tree;
  arbitree_init_dynamic(&tree, 4096);
  EXPECT_EQ(phone_settings_connection_to_json(&c, arbitree_get_root(&tree)), ERROR_SUCCESS);
  static char text[8192];
  EXPECT_EQ(arbitree_to_json(arbitree_get_root(&tree), text, sizeof text), ERROR_SUCCESS);
  arbitree_destroy(&tree);
  return text;
}

// Base of the suites below. Each test gets its own temporary directory and store, while the phone
// loop and the controller's listeners are shared by the process.
class ConnectionSteps : public ::testing::Test {
 protected:
  // Runs again for each derived suite, hence the static flag: the loop is made once per process.
  static void SetUpTestSuite() {
    static bool loop_made;
    if (loop_made) return;
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    loop_made = true;
  }

  void SetUp() override {
    journal.clear();
    configured = controller_test::connected = controller_test::tunnel_connected = false;
    media_port = 0;
    memset(tunnel_states, 0, sizeof tunnel_states);
    store_writes = 0;
    model_phone_t *phone = model_get_phone();
    phone->local.token_present = 0;
    phone->reported_media_port = 0;
    memset(phone->media_tunnel_states, 0, sizeof phone->media_tunnel_states);
    qz_sock_addr_clear(&phone->service_address);
    ASSERT_EQ(path_init_cstr(&file, (dir.path + "/settings.db").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(kv_store_async_open(&file, 0, ploop_get(), &phone->settings_store), ERROR_SUCCESS);
    // Clears the step, the profile and the record left by the previous test. The listeners stay,
    // because the loop is the same.
    controller_connection_destroy();
  }

  void TearDown() override {
    model_phone_t *phone = model_get_phone();
    kv_store_async_close_blocking(phone->settings_store);
    // The predicate never holds, so this runs the loop for 50 ms and gives remaining callbacks
    // time before the pointer is cleared.
    run_until([] { return false; }, 50);
    phone->settings_store = nullptr;
  }

  // Steps the loop until done() holds or the time is up. The deadline uses the real steady clock,
  // so a test clock that stands still cannot hang it. A predicate that is always false makes it a
  // plain wait.
  static bool run_until(const std::function<bool()> &done, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) qzloop_step(ploop_get(), 5);
    return done();
  }
  static void settle() { run_until([] { return false; }, 100); }
  // Runs the loop for 100 ms after posting, so messages caused by the first one can be handled
  // too.
  static void post(uint32_t id, int64_t value) {
    ploop_message_post_i(id, value);
    settle();
  }

  // The stored text under "connection"; "<none>" when absent.
  std::string stored() {
    std::string text;
    bool done = false;
    // The callback is a plain function pointer and cannot capture, so it reaches the locals
    // through this struct. The wait below has to come before the return, while they still exist.
    struct ctx {
      std::string *text;
      bool *done;
    } c{&text, &done};
    kv_store_async_get_text(
        model_get_phone()->settings_store, "connection",
        [](kv_store_op *op, void *arg) {
          auto *x = static_cast<ctx *>(arg);
          const char *t = nullptr;
          *x->text = kv_store_op_status(op) == ERROR_SUCCESS && kv_store_op_text(op, &t) == ERROR_SUCCESS && t
                         ? t
                         : "<none>";
          *x->done = true;
        },
        &c);
    EXPECT_TRUE(run_until([&] { return done; }));
    return text;
  }
  void store(const std::string &text) {
    bool done = false;
    kv_store_async_insert_text(model_get_phone()->settings_store, "connection", text.c_str(),
                               [](kv_store_op *, void *arg) { *static_cast<bool *>(arg) = true; }, &done);
    ASSERT_TRUE(run_until([&] { return done; }));
    // The insert above went through the counting wrapper; resetting leaves just the controller's
    // own writes to count.
    store_writes = 0;
  }
  // Creates the controller and lets the cached record load.
  void create() {
    controller_connection_create();
    wait_loaded();
  }
  // loading goes false before the networking message posted by loaded() is handled; settle() gives
  // that message time to arrive.
  static void wait_loaded() {
    EXPECT_TRUE(run_until([] { return !connection_cache_loading(); }));
    settle();
  }
  void configure() {
    // Set before the post, since the controller asks networking_is_configured() and does not look
    // at the message's value.
    configured = true;
    post(PMSG_NETWORKING_CONFIGURED_STATE, 1);
  }

  temp_dir dir{"qz_conn_"};
  path file;
  log_capture log{DEBUG_LEVEL_DEBUG};
};

// With an empty store and no token the controller takes phone_and_hollin, one success message per
// step. The learnt values stay in memory until the EVSIP success, which causes the single write.
TEST_F(ConnectionSteps, AFirstSignInWalksEveryStepAndCachesTheRecordOnce) {
  create();
  EXPECT_TRUE(log.has("Failed to load connection settings: kv_store_op_status = "));
  configure();
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_PROVISIONING);
  // A result for a step that is not the current one changes nothing.
  post(PMSG_TUNNEL_CONNECTED_STATE, 1);
  EXPECT_TRUE(log.has("Unexpected state change, incorrect step: TUNNEL = 1"));
  post(PMSG_PROVISIONING_FINISHED_STATE, 0);
  EXPECT_TRUE(log.has("Unexpected state change, correct step: PROVISIONING = 0"));
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_PROVISIONING);
  // The starts of provisioning and upgrade are replaced, so the test hands in the results those
  // steps would have learnt.
  settings_connection learnt = sample_record("192.0.2.7:5152", "");
  controller_connection_cache_provisioning_server_results(learnt.stbc_addrs, 1, &learnt.selector, 25, 46);
  qz_sock_addr pbx;
  qz_sock_addr_parse_str(&pbx, "192.0.2.7:5152");
  controller_connection_cache_upgrade_server_results(&pbx, 0, 15, 0xE0810300u, 77);
  controller_connection_cache_log_server_url("https://log.example/log");
  post(PMSG_PROVISIONING_FINISHED_STATE, 1);
  post(PMSG_TUNNEL_CONNECTED_STATE, 1);
  post(PMSG_UPGRADE_FINISHED_STATE, 1);
  EXPECT_FALSE(controller_connection_is_finished());
  post(PMSG_EVSIP_CONNECTED, 1);
  EXPECT_TRUE(controller_connection_is_finished());
  EXPECT_EQ(journal, "provisioning_start;tunnel_start;upgrade_start;evsip_start;");
  for (const char *line : {"CONNECTION: NETWORKING -> PROVISIONING", "CONNECTION: PROVISIONING -> TUNNEL",
                           "CONNECTION: TUNNEL -> UPGRADE", "CONNECTION: UPGRADE -> EVSIP",
                           "CONNECTION: EVSIP -> FINISHED"})
    EXPECT_TRUE(log.has(line)) << line;
  EXPECT_EQ(stored(), record_json(*controller_connection_cached_record(nullptr)));
  // Connected again with the same record: nothing new to store.
  post(PMSG_EVSIP_CONNECTED, 0);
  // After the first save both copies match, so the reconnect adds no write; the step stays
  // FINISHED throughout.
  post(PMSG_EVSIP_CONNECTED, 1);
  EXPECT_EQ(store_writes, 1);
  EXPECT_TRUE(controller_connection_is_finished());
}

TEST_F(ConnectionSteps, ACachedRecordWithATokenSignsInFastAfterItLoaded) {
  store(record_json(sample_record("192.0.2.7:5152", "")));
  model_get_phone()->local.token_present = 1;
  // Networking is configured before the record has loaded: the step waits
  // for the load, which then takes the step itself.
  configured = true;
  controller_connection_create();
  ploop_message_post_i(PMSG_NETWORKING_CONFIGURED_STATE, 1);
  wait_loaded();
  EXPECT_TRUE(log.has("Loaded cached connection settings"));
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_TUNNEL);
  model_phone_t *phone = model_get_phone();
  char text[64];
  qz_sock_addr_write(&phone->stbc_address, text, sizeof text);
  EXPECT_STREQ(text, "192.0.2.20:69");
  qz_sock_addr_write(&phone->service_address, text, sizeof text);
  EXPECT_STREQ(text, "192.0.2.7:5152");
  EXPECT_EQ(phone->evsip_version[1], 15u);
  EXPECT_EQ(phone->tunnel_tos, 46u);
  EXPECT_TRUE(log.has("Using cached connection information for fast sign-in:"));
  post(PMSG_TUNNEL_CONNECTED_STATE, 1);
  post(PMSG_EVSIP_CONNECTED, 1);
  EXPECT_TRUE(controller_connection_is_finished());
  // An empty cached log URL means the default server. Whether the load
  // finished before the message came or after, the tunnel starts once.
  EXPECT_EQ(journal.find("log_url(default);tunnel_start;"), 0u) << journal;
  // The first match equals the last one, so there is exactly one tunnel start. A second networking
  // message may repeat the log_url entry, which is why the journal is not compared whole.
  EXPECT_EQ(journal.find("tunnel_start;", 1), journal.rfind("tunnel_start;")) << journal;
  EXPECT_EQ(journal.substr(journal.size() - 12), "evsip_start;") << journal;
  // loaded() marked the record as saved and nothing changed it afterwards.
  EXPECT_EQ(store_writes, 0);
  controller_connection_timing timing;
  ASSERT_TRUE(controller_connection_timer_finish_invalidate(&timing));
  EXPECT_TRUE(timing.fast_sign_in);
  EXPECT_FALSE(controller_connection_timer_finish_invalidate(&timing));
}

// Two ways to be unusable: text cut off in the middle, and well-formed JSON that the record
// decoder refuses. A token is present, so it is the bad record that keeps the fast sign-in from
// being chosen.
TEST_F(ConnectionSteps, StoredRecordsThatDoNotFitAreNotUsed) {
  struct Case {
    std::string text;
    const char *operation;
  } cases[] = {{"{\"pbx_addr\": ", "arbitree_from_json"},
               {"{\"pbx_addr\": \"192.0.2.7:5152\"}", "phone_json_to_settings_connection"}};
  for (const Case &c : cases) {
    controller_connection_destroy();
    store(c.text);
    model_get_phone()->local.token_present = 1;
    create();
    EXPECT_TRUE(log.has(std::string("Failed to load connection settings: ") + c.operation)) << c.text;
    configure();
    EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_PROVISIONING) << c.text;
  }
}

// Each case signs in fast as far as EVSIP or FINISHED, then posts one failure. Of these cases, the
// connect failure after sign-in with the tunnel still up is the one without a restart; the stored
// record goes in all of them.
TEST_F(ConnectionSteps, FailuresDropTheCacheAndRestartNetworkingUnlessTheTunnelHolds) {
  struct Case {
    uint32_t message;
    bool finished_over_tunnel;
    const char *journal;
  } cases[] = {
      {PMSG_EVSIP_CONNECT_FAILURE, true, ""},
      {PMSG_EVSIP_CONNECT_FAILURE, false, "networking_restart;evsip_disconnect;evsip_stop;evsip_restart;"},
      {PMSG_EVSIP_AUTH_FAILURE, true, "networking_restart;evsip_disconnect;evsip_stop;evsip_restart;"},
      {PMSG_TUNNEL_FAILURE, false, "networking_restart;evsip_disconnect;evsip_stop;evsip_restart;"},
  };
  for (const Case &c : cases) {
    controller_connection_destroy();
    store(record_json(sample_record("192.0.2.7:5152", "https://log.example/log")));
    model_get_phone()->local.token_present = 1;
    create();
    configure();
    post(PMSG_TUNNEL_CONNECTED_STATE, 1);
    if (c.finished_over_tunnel) post(PMSG_EVSIP_CONNECTED, 1);
    controller_test::tunnel_connected = c.finished_over_tunnel;
    journal.clear();
    post(c.message, 1);
    EXPECT_EQ(journal, c.journal) << c.message;
    EXPECT_EQ(stored(), "<none>") << c.message;
    bool valid = true;
    controller_connection_cached_record(&valid);
    EXPECT_FALSE(valid);
    if (*c.journal) {
      EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_NETWORKING);
      EXPECT_TRUE(log.has("CONNECTION: restart: NETWORKING"));
      // The next configured network takes the full profile.
      configure();
      // The token is still there, but the record is no longer valid, so provisioning runs again.
      EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_PROVISIONING);
    }
  }
}

TEST_F(ConnectionSteps, ARestartOrderWaitsUntilTheCacheIsDroppedAndKeepsOnlyTheLaterDelay) {
  internal_test_clock clock;
  store(record_json(sample_record("192.0.2.7:5152", "")));
  create();
  int ran = 0;
  static int *counter;
  // A callback without captures is needed for the function pointer, so the count is reached
  // through a static pointer.
  counter = &ran;
  // A valid record was loaded, so the callback waits for the removal: ran is still 0 after the
  // call and 7 once the loop has run.
  controller_connection_invalidate_fast_sign_in_with_callback([](uint32_t v) { *counter += static_cast<int>(v); }, 7);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(run_until([&] { return ran == 7; }));
  EXPECT_EQ(stored(), "<none>");
  // Nothing left to drop: the callback runs at once.
  controller_connection_invalidate_fast_sign_in_with_callback([](uint32_t v) { *counter += static_cast<int>(v); }, 1);
  EXPECT_EQ(ran, 8);

  journal.clear();
  controller_restart_networking(5);
  // The 2 s order replaces the 5 s one: nothing happens at 1999 ms, networking restarts at 2000
  // ms, and nothing more follows when the clock passes 5 s.
  controller_reboot_or_restart_networking(2);
  clock.advance(qz_dur_from_ms(1999));
  settle();
  EXPECT_EQ(journal, "");
  clock.advance(qz_dur_from_ms(1));
  settle();
  EXPECT_EQ(journal.find("networking_restart;"), 0u);
  journal.clear();
  clock.advance(qz_dur_from_secs(10));
  settle();
  EXPECT_EQ(journal, "");
}

// The reported port lives in the model and survives controller_connection_destroy(): 4000 is noted
// in the first half, so in the second half it counts as unchanged and 4002 is the first to be
// sent.
TEST_F(ConnectionSteps, TheMediaPortIsReportedAgainOnlyWhenItChangedAfterSignIn) {
  create();
  configure();
  media_port = 4000;
  post(PMSG_TUNNEL_MEDIA_PORT_CHANGE, 0);
  EXPECT_EQ(model_get_phone()->reported_media_port, 4000);
  EXPECT_EQ(journal.find("connection_info"), std::string::npos);
  controller_connection_destroy();
  model_get_phone()->local.token_present = 1;
  store(record_json(sample_record("192.0.2.7:5152", "")));
  create();
  configure();
  post(PMSG_TUNNEL_CONNECTED_STATE, 1);
  post(PMSG_EVSIP_CONNECTED, 1);
  journal.clear();
  post(PMSG_TUNNEL_MEDIA_PORT_CHANGE, 0);
  EXPECT_EQ(journal, "");
  media_port = 4002;
  post(PMSG_TUNNEL_MEDIA_PORT_CHANGE, 0);
  EXPECT_EQ(journal, "connection_info(4002);");
}

// A configured network still chooses a profile while quiesced, so dequiesce can go on to
// PROVISIONING without another message.
TEST_F(ConnectionSteps, WhileQuiescedNetworkingIsNeverLeft) {
  create();
  configure();
  controller_connection_quiesce();
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_NETWORKING);
  journal.clear();
  configure();
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_NETWORKING);
  controller_connection_dequiesce();
  EXPECT_EQ(controller_connection_get_step(), CONNECTION_STEP_PROVISIONING);
  EXPECT_EQ(journal, "provisioning_start;");
}

class ControllerHeartbeat : public ConnectionSteps {};
class ControllerStep : public ConnectionSteps {};

// Lateness counts from the time the next heartbeat was due, and the timer is set for 15 s after
// that. How late it is when the timer runs decides between closing the signalling connection and
// restarting networking.
TEST_F(ControllerHeartbeat, ExpiryDisconnectsWhenTimelyAndRestartsNetworkingWhenLate) {
  internal_test_clock clock;
  ASSERT_TRUE(controller_heartbeat_create());
  // Connected and no interval announced: 15 s.
  post(PMSG_EVSIP_CONNECTED, 1);
  clock.advance(qz_dur_from_ms(14999));
  settle();
  EXPECT_EQ(journal, "");
  clock.advance(qz_dur_from_ms(1));
  settle();
  EXPECT_EQ(journal, "evsip_disconnect;");
  EXPECT_TRUE(log.has("PBX heartbeat not received! (missing for 15"));
  // An interval of 30 s arms 45 s; each announcement pushes it out.
  journal.clear();
  // Due after 30 s, armed for 45 s. The second announcement at 40 s moves the expiry to 85 s, so
  // 84 s is quiet and 85 s disconnects.
  post(PMSG_EVSIP_HEARTBEAT, 30);
  clock.advance(qz_dur_from_secs(40));
  settle();
  post(PMSG_EVSIP_HEARTBEAT, 30);
  clock.advance(qz_dur_from_secs(44));
  settle();
  EXPECT_EQ(journal, "");
  clock.advance(qz_dur_from_secs(1));
  settle();
  EXPECT_EQ(journal, "evsip_disconnect;");
  // Disconnected: nothing fires.
  journal.clear();
  post(PMSG_EVSIP_HEARTBEAT, 5);
  // Losing the connection cancels the timer armed just before, so even 100 s pass without a call.
  post(PMSG_EVSIP_CONNECTED, 0);
  clock.advance(qz_dur_from_secs(100));
  settle();
  EXPECT_EQ(journal, "");
  EXPECT_EQ(model_get_phone()->heartbeat_time, 0);
  // The timer fires 40 s after the expected heartbeat (the loop slept).
  post(PMSG_EVSIP_HEARTBEAT, 5);
  // The heartbeat was due after 5 s and the clock jumps 45 s at once, so the timer finds a
  // lateness of 40 s instead of 15 s, which calls for a networking restart.
  clock.advance(qz_dur_from_secs(45));
  settle();
  EXPECT_EQ(journal.find("networking_restart;"), 0u) << journal;
  EXPECT_TRUE(log.has("PBX heartbeat not received! (missing for 40"));
}

TEST_F(ControllerStep, TheStepFollowsTheConnectionAndReportsMediaTunnelChanges) {
  create();
  controller_update();
  EXPECT_EQ(controller_get_state(), CONTROLLER_STATE_CONNECTING);
  model_get_phone()->local.token_present = 0;
  configure();
  post(PMSG_PROVISIONING_FINISHED_STATE, 1);
  post(PMSG_TUNNEL_CONNECTED_STATE, 1);
  post(PMSG_UPGRADE_FINISHED_STATE, 1);
  post(PMSG_EVSIP_CONNECTED, 1);
  controller_update();
  // The steps are finished, but the signalling connection still answers as down, so finishing
  // alone does not mean in service.
  EXPECT_EQ(controller_get_state(), CONTROLLER_STATE_NO_SIGNALLING);
  controller_test::connected = true;
  journal.clear();
  tunnel_states[2] = 2;
  controller_update();
  EXPECT_EQ(controller_get_state(), CONTROLLER_STATE_IN_SERVICE);
  tunnel_states[2] = 3;
  controller_update();
  controller_update();
  // One line for the change to 2 and one for the change to 3; the repeated update sees no change
  // and adds none.
  EXPECT_EQ(log.count("Media tunnel 2 state change"), 2);
  EXPECT_TRUE(log.has("Media tunnel 2 state change (CONNECTING->CONNECTED)"));
  // The change to state 2 was logged but not reported; state 3 gives the single report.
  EXPECT_EQ(journal, "report(2,102,2,peer 10.0.0.1);");
  tunnel_states[2] = 4;
  controller_test::connected = false;
  controller_update();
  EXPECT_EQ(controller_get_state(), CONTROLLER_STATE_NO_SIGNALLING);
  // The change to 4 comes with signalling down, so no further report is made.
  EXPECT_EQ(journal, "report(2,102,2,peer 10.0.0.1);");
}

// Last: the option stays given for the rest of the process.
class ConnectionPbxIp : public ConnectionSteps {};

// The record and the token would allow a fast sign-in, so going straight from NETWORKING to EVSIP
// shows that the given address wins.
TEST_F(ConnectionPbxIp, AGivenPbxAddressHoldsOverTheCacheAndOnlySignallingRuns) {
  static const char *pbx_ip = nullptr;
  cmdline_option_register("pbx_ip", cmdline_ip_handler, CMDLINE_REQUIRED_ARGUMENT, &pbx_ip, "PBX", nullptr);
  char program[] = "core", option[] = "--pbx-ip", value[] = "127.0.0.9";
  char *argv[] = {program, option, value, nullptr};
  ASSERT_EQ(cmdline_parse(3, argv), ERROR_SUCCESS);
  std::string cached = record_json(sample_record("192.0.2.7:5152", "https://log.example/log"));
  store(cached);
  model_get_phone()->local.token_present = 1;
  create();
  EXPECT_TRUE(log.has("Loaded cached connection settings"));
  configure();
  post(PMSG_EVSIP_CONNECTED, 1);
  EXPECT_TRUE(controller_connection_is_finished());
  EXPECT_EQ(journal, "evsip_start;");
  EXPECT_TRUE(log.has("CONNECTION: NETWORKING -> EVSIP"));
  EXPECT_FALSE(log.has("fast sign-in"));
  char text[64];
  qz_sock_addr_write(&model_get_phone()->service_address, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.9:5152");
  // Under pbx_ip the controller does not call connection_cache_signed_in(), so the stored record
  // stays as it was.
  EXPECT_EQ(store_writes, 0);
  EXPECT_EQ(stored(), cached);
}

}  // namespace
