// The networking state machine on the phone loop, inside a private network
// namespace: no route keeps it waiting; a default route configures it; a
// suspend and resume walk it round again.
#include "phone/common/networking/networking.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/qzloop/qzloop.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/connectivity.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"

namespace {

std::vector<uintptr_t> configured;  // values of loop message 2, in order
std::vector<uintptr_t> connectivity;  // values of loop message 10

void record(qzloop_message *message, void *list) { static_cast<std::vector<uintptr_t> *>(list)->push_back(message->word1); }

template <class Condition>
bool run_until(Condition done, int64_t ms = 10000) {
  qz_time deadline = qzloop_now(ploop_get()) + qz_dur_from_ms(ms);
  while (!done() && qzloop_now(ploop_get()) < deadline) qzloop_step(ploop_get(), 20);
  return done();
}

TEST(Networking, WaitsForARouteAndWalksRoundOnSuspendAndResume) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::remount_sysfs());
  log_capture log(DEBUG_LEVEL_INFO);
  ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  ploop_message_listen_simple(PMSG_NETWORKING_CONFIGURED_STATE, record, &configured);
  ploop_message_listen_simple(PMSG_CONNECTIVITY_CHANGE, record, &connectivity);
  static int connection_restarts;
  networking_set_connection_restart([] { connection_restarts++; });
  ASSERT_TRUE(networking_create());
  // The caches are still loading: the connection steps start over, the
  // state stays.
  networking_restart();
  EXPECT_EQ(connection_restarts, 1);
  EXPECT_EQ(networking_get_state(), NETWORKING_FIRST_STARTUP);
  EXPECT_TRUE(run_until([] { return networking_get_state() == NETWORKING_WAIT_FOR_CONNECTIVITY; }));
  EXPECT_TRUE(log.has("NETWORKING: FIRST_STARTUP -> STARTUP"));
  EXPECT_TRUE(log.has("Finished network cache load: 0 qzinki 0 tls in"));
  EXPECT_TRUE(log.has("NETWORKING: STARTUP -> WAIT_FOR_CONNECTIVITY"));
  // A probe series runs a while without a route: nothing configures.
  run_until([] { return false; }, 1500);
  EXPECT_FALSE(networking_is_configured());
  EXPECT_TRUE(configured.empty());

  ASSERT_TRUE(private_netns::add_default_route("qzd0", "10.77.0.2/24", "10.77.0.1"));
  ASSERT_TRUE(run_until([] { return networking_is_configured() && configured.size() == 1; }));
  EXPECT_EQ(configured, std::vector<uintptr_t>({1}));
  EXPECT_EQ(connectivity.back(), 1u);
  char text[128];
  connectivity_info_to_str(&model_get_phone()->network_connection, text, sizeof text);
  EXPECT_EQ(std::string(text).rfind("10.77.0.2 ethernet", 0), 0u) << text;
  EXPECT_STREQ(networking_get_interface(), "qzd0");

  ploop_message_post_empty(PMSG_SYSTEM_SUSPEND);
  ploop_message_post_empty(PMSG_SYSTEM_RESUME);
  ASSERT_TRUE(run_until([] { return configured.size() == 3; }));
  EXPECT_EQ(configured, std::vector<uintptr_t>({1, 0, 1}));
  EXPECT_TRUE(log.has("System is suspending..."));
  EXPECT_TRUE(log.has("System is resuming ..."));
  EXPECT_TRUE(log.has("NETWORKING: ENABLE_WATCHDOG -> CONFIGURED"));

  // A resume nobody announced; then the route goes, and is only reported.
  ploop_message_post_empty(PMSG_SYSTEM_RESUME);
  ASSERT_TRUE(run_until([] { return configured.size() == 5; }));
  EXPECT_TRUE(log.has("System is resuming after unannounced suspend..."));
  ASSERT_TRUE(private_netns::remove_default_route());
  ASSERT_TRUE(run_until([] { return connectivity.back() == 0; }));
  EXPECT_TRUE(log.has("Connectivity lost!"));
  EXPECT_TRUE(networking_is_configured());
  networking_restart();
  EXPECT_TRUE(run_until([] { return networking_get_state() == NETWORKING_WAIT_FOR_CONNECTIVITY; }));
  EXPECT_EQ(configured.back(), 0u);
}

}  // namespace
