// The tunnel controller on a real phone loop with a settable clock; the
// engine's functions are link-time wraps (see CMakeLists.txt) that note
// what the controller asked.
#include "phone/common/controller/controller_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "phone/common/controller/controller_orders.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_stats.h"
#include "tests/support/controller_calls_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

// The wrapped calls append their names and arguments here in call order, so one string comparison
// checks the sequence as well as the calls.
std::string engine;
bool init_succeeds = true;
// How many more resets answer true. The wraps count down past zero, which still answers false.
int evsip_resets_left, tunnel_resets_left;
// Interface address, netmask, gateway, source and server as tunnel_init got them, in network byte
// order like the results of ip4().
uint32_t init_addrs[5];
proxy_settings init_proxy;
std::string init_id;
int connected_transport;

}  // namespace

// The wrapped names are mangled C++ symbols that spell out the parameter types. When a signature
// in the engine changes, the symbol here must change with it, or the wrap no longer matches.
extern "C" bool __wrap__Z13tunnel_createPFviE(tunnel_event_cb) {
  engine += "create;";
  return true;
}
extern "C" bool __wrap__Z11tunnel_initjjjjjPK15tunnel_selectoriPK14proxy_settingsiPKct(
    uint32_t if_addr, uint32_t if_netmask, uint32_t if_gateway, uint32_t saddr, uint32_t server, const tunnel_selector *,
    int keepalive, const proxy_settings *proxy, int tos, const char *id, uint16_t evsip_port) {
  uint32_t a[5] = {if_addr, if_netmask, if_gateway, saddr, server};
  memcpy(init_addrs, a, sizeof a);
  // A null proxy is noted as type UINT32_MAX, so a test that expects PROXY_TYPE_NONE also proves
  // that the controller passed its settings.
  init_proxy = proxy ? *proxy : proxy_settings{UINT32_MAX, {}};
  init_id = id;
  engine += "init(" + std::to_string(keepalive) + "," + std::to_string(tos) + "," + std::to_string(evsip_port) + ");";
  return init_succeeds;
}
// The connection steps' tests wrap the start itself; here it is the real one.
extern "C" void __real__Z23controller_tunnel_startv();

extern "C" void __wrap__Z11tunnel_stopv() { engine += "stop;"; }
extern "C" bool __wrap__Z29tunnel_reset_evsip_connectionv() {
  engine += "reset_evsip;";
  // Starting from 5, three calls answer true and the controller's limit of three tries ends its
  // loop. Starting from 0, the first call answers false.
  return evsip_resets_left-- > 0;
}
extern "C" bool __wrap__Z30tunnel_reset_tunnel_connectionv() {
  engine += "reset_tunnel;";
  return tunnel_resets_left-- > 0;
}

extern "C" void __wrap__Z21tunnel_get_debug_infoP17tunnel_debug_info(tunnel_debug_info *info) {
  *info = tunnel_debug_info{};
  // retry_preferred_transport() compares this with the first transport the selector offers.
  info->transport_type = connected_transport;
}

// The engine's buckets and the report to the service.
extern "C" void __wrap__Z25tunnel_get_bucketed_statsiPlPiP20ptunnel_stats_bucketS0_(int index, int64_t *first,
                                                                                 int32_t *resets,
                                                                                 ptunnel_stats_bucket *buckets,
                                                                                 int32_t *count) {
  *resets = 1;
  // Fills as many buckets as asked and leaves count as it is, so the report that follows shows the
  // count the statistics code asked for.
  for (int32_t i = 0; i < *count; i++) buckets[i] = ptunnel_stats_bucket{100 * (*first + i), 0, 0, {}};
  engine += "buckets(" + std::to_string(index) + "," + std::to_string(*first) + "," + std::to_string(*count) + ");";
}
extern "C" void __wrap__Z27tunnel_reset_bucketed_statsi(int index) {
  engine += "reset_buckets(" + std::to_string(index) + ");";
}
extern "C" bool __wrap__Z32controller_pbx_send_tunnel_statsjjliPK20ptunnel_stats_bucketi(
    uint32_t index, uint32_t id, int64_t first, int32_t resets, const ptunnel_stats_bucket *, int32_t count) {
  engine += "report(" + std::to_string(index) + "," + std::to_string(id) + "," + std::to_string(first) + "," +
            std::to_string(resets) + "," + std::to_string(count) + ");";
  return true;
}

namespace {

uint32_t ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// What the phone loop delivered as PMSG_TUNNEL_CONNECTED_STATE, which is how the connection steps
// hear of the tunnel.
std::string posted;

class TunnelController : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One phone loop per program, whichever suite made it.
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
    // Listens on the same loop as the controller, so a message shows up in posted only after
    // settle() has run the loop.
    ploop_message_listen_simple(
        PMSG_TUNNEL_CONNECTED_STATE,
        [](qzloop_message *m, void *) { posted += "connected_state(" + std::to_string(m->word1) + ");"; }, nullptr);
  }

  // The controller's record and the phone model outlive a test, so the values a test depends on
  // are set again here.
  void SetUp() override {
    engine.clear();
    posted.clear();
    init_succeeds = true;
    evsip_resets_left = tunnel_resets_left = 0;
    connected_transport = 0;
    controller_test::tunnel_connected = false;
    model_phone_t *phone = model_get_phone();
    phone->tunnel = tunnel_selector{};
    // UINT32_MAX in the first entry tells start_engine() that there is no room system, and the
    // source address is then the tunnel's own.
    for (auto &v : phone->room_system_steps) v = UINT32_MAX;
    phone->proxy_settings = proxy_settings{};
    qz_sock_addr_parse_str(&phone->stbc_address, "192.0.2.30:69");
    qz_sock_addr_parse_str(&phone->service_address, "192.0.2.31:5152");
    phone->tunnel_keepalive_interval = 25;
    phone->tunnel_tos = 46;
    snprintf(phone->serial_number, sizeof phone->serial_number, "%s", "FAK3012345");
    // Comes before the stop: on a new phone loop it clears the controller's record and registers
    // the listeners that report() relies on.
    ASSERT_TRUE(controller_tunnel_create());
    // Each test starts from STARTUP, as after a networking restart.
    controller_tunnel_stop();
    // Drops the create, reset and stop calls made by the two lines above, so a test sees just its
    // own.
    engine.clear();
  }

  static void start() { __real__Z23controller_tunnel_startv(); }
  // Runs the loop for 60 ms of real time, measured on the steady clock because the test clock
  // stands still unless pass() moves it.
  void settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < until) qzloop_step(ploop_get(), 5);
  }
  // The engine reports through the callback, from its own thread in life.
  void report(int kind, bool connected) {
    // Set before the callback because on_report() asks tunnel_is_connected() for the state and
    // doesn't rely on the message's value.
    controller_test::tunnel_connected = connected;
    controller_tunnel_state_change_cb(kind);
    settle();
  }
  // Moves the test clock first and then runs the loop, so timers that have become due fire before
  // it returns.
  void pass(qz_dur d) {
    clock.advance(d);
    settle();
  }

  internal_test_clock clock;
  log_capture log{DEBUG_LEVEL_DEBUG};
};

// The expected init entry holds the keepalive, the type of service and the service address's port
// 5152. The tunnel server's own port, 69, isn't handed over by the controller.
TEST_F(TunnelController, StartsTheEngineOnTheTunnelLinkAndIgnoresASecondStart) {
  start();
  EXPECT_EQ(engine, "init(25,46,5152);");
  EXPECT_EQ(init_addrs[0], ip4("169.254.192.192"));
  EXPECT_EQ(init_addrs[1], ip4("255.255.255.252"));
  EXPECT_EQ(init_addrs[2], ip4("169.254.192.193"));
  // No room system is set, so the source equals the interface address.
  EXPECT_EQ(init_addrs[3], ip4("169.254.192.192"));
  EXPECT_EQ(init_addrs[4], ip4("192.0.2.30"));
  EXPECT_EQ(init_id, "FAK3012345");
  EXPECT_EQ(init_proxy.type, PROXY_TYPE_NONE);
  EXPECT_TRUE(log.has("Starting tunnel connection attempt to 192.0.2.30 (id=FAK3012345)"));
  // The type of service 46 is logged in hexadecimal, as 0x2e.
  EXPECT_TRUE(log.has(
      "-> source address (ip=169.254.192.192, netmask=255.255.255.252, gateway=169.254.192.193, tos=0x2e)"));
  EXPECT_TRUE(log.has("TUNNEL: STARTUP -> WAITING_TO_CONNECT"));
  // The state is now WAITING_TO_CONNECT, and a start is accepted in STARTUP alone: it warns and
  // leaves the engine as it is.
  start();
  EXPECT_TRUE(log.has("Asked to start the tunnel, but it is already running (state=WAITING_TO_CONNECT)"));
  EXPECT_EQ(engine, "init(25,46,5152);");
  EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_WAITING_TO_CONNECT);
}

TEST_F(TunnelController, LeavesFromTheRoomSystemsAddressThroughTheConfiguredProxy) {
  model_phone_t *phone = model_get_phone();
  // Address, netmask, gateway and one more address. start_engine() takes just the first, which is
  // why the log line below still shows the link's own netmask and gateway.
  const uint32_t own[4] = {ip4("10.20.30.41"), ip4("255.255.255.0"), ip4("10.20.30.1"), ip4("10.20.30.2")};
  memcpy(phone->room_system_steps, own, sizeof own);
  phone->proxy_settings.type = PROXY_TYPE_SOCKS;
  qz_sock_addr_parse_str(&phone->proxy_settings.address, "192.0.2.40:1080");
  start();
  // The stack keeps its own link; only the packets' source changes.
  EXPECT_EQ(init_addrs[0], ip4("169.254.192.192"));
  EXPECT_EQ(init_addrs[2], ip4("169.254.192.193"));
  EXPECT_EQ(init_addrs[3], ip4("10.20.30.41"));
  EXPECT_EQ(init_proxy.type, PROXY_TYPE_SOCKS);
  EXPECT_EQ(qz_sock_addr_get_addr4(&init_proxy.address), ip4("192.0.2.40"));
  EXPECT_EQ(qz_sock_addr_get_port(&init_proxy.address), 1080);
  EXPECT_TRUE(log.has(
      "-> source address (ip=10.20.30.41, netmask=255.255.255.252, gateway=169.254.192.193, tos=0x2e)"));
}

// Follows one tunnel through its whole life: up, dropped, counting down on the screen, and back to
// STARTUP through the networking restart.
TEST_F(TunnelController, ATunnelThatComesUpAndDropsRestartsNetworkingTenSecondsLater) {
  start();
  // A media-port change is not a state report.
  report(TUNNEL_EVENT_MEDIA_PORT_CHANGED, false);
  EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_WAITING_TO_CONNECT);
  report(TUNNEL_EVENT_CONNECTED, true);
  EXPECT_TRUE(controller_tunnel_connected());
  EXPECT_EQ(posted, "connected_state(1);");
  uint32_t entries[2] = {};
  int64_t seconds = 0;
  // While connected, the screen gets one entry even when it has two lines, so the second stays 0.
  controller_tunnel_get_osd_msg(2, entries, &seconds);
  EXPECT_EQ(entries[0], 342u);
  EXPECT_EQ(entries[1], 0u);

  report(TUNNEL_EVENT_DISCONNECTED, false);
  EXPECT_TRUE(log.has("Tunnel disconnected"));
  EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_ERROR);
  EXPECT_EQ(controller_tunnel_get_error(), 3u);
  EXPECT_EQ(posted, "connected_state(1);connected_state(0);");
  // Exact equality holds because the test clock doesn't move while settle() runs.
  EXPECT_EQ(controller_tunnel_get_reconnect_time(), clock.now + qz_dur_from_secs(10));
  pass(qz_dur_from_ms(2500));
  controller_tunnel_get_osd_msg(2, entries, &seconds);
  EXPECT_EQ(entries[0], 341u);
  EXPECT_EQ(entries[1], 343u);
  // 2.5 s of the 10 s are gone, and the remaining 7.5 s are shown as 7 whole seconds.
  EXPECT_EQ(seconds, 7);
  // Reports in ERROR change nothing; the restart comes when due.
  report(TUNNEL_EVENT_CONNECTED, true);
  EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_ERROR);
  // 2.5 s + 7.4 s = 9.9 s, just short of the retry; the next 200 ms take it to 10.1 s.
  pass(qz_dur_from_ms(7400));
  EXPECT_EQ(engine.find("stop;"), std::string::npos);
  // Networking restarts the connection steps, which stop the tunnel.
  pass(qz_dur_from_ms(200));
  // Searches instead of comparing the whole string, so other engine calls around the restart don't
  // matter, while the order of resets before the stop does.
  EXPECT_NE(engine.find("reset_evsip;reset_tunnel;stop;"), std::string::npos) << engine;
  EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_STARTUP);
}

TEST_F(TunnelController, FailuresWhileWaitingAndStartsThatFailEndInAnError) {
  // A tunnel that fails while waiting gives error 3, ten seconds and entry 341. An engine that
  // doesn't start gives error 2, five seconds and entry 340.
  struct row {
    bool init_succeeds;
    uint32_t error;
    int64_t retry_secs;
    uint32_t first_entry;
  };
  for (const row &r : {row{true, 3, 10, 341}, row{false, 2, 5, 340}}) {
    SCOPED_TRACE(r.error);
    // The row before ended in ERROR, where a start is refused. Stopping returns to STARTUP and
    // cancels the retry timer that row left armed.
    controller_tunnel_stop();
    posted.clear();
    init_succeeds = r.init_succeeds;
    start();
    // Skipped for the other row, because start() has already gone to ERROR when the engine
    // refuses.
    if (r.init_succeeds) report(TUNNEL_EVENT_FAILED, false);
    EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_ERROR);
    EXPECT_EQ(controller_tunnel_get_error(), r.error);
    EXPECT_EQ(controller_tunnel_get_reconnect_time(), clock.now + qz_dur_from_secs(r.retry_secs));
    // The connection steps were never told the tunnel was up: nothing to take back.
    EXPECT_EQ(posted, "");
    uint32_t entries[2] = {};
    int64_t seconds = 0;
    // With one line there is room for the error alone: the retry entry isn't written, which leaves
    // entries[1] at 0.
    controller_tunnel_get_osd_msg(1, entries, &seconds);
    EXPECT_EQ(entries[0], r.first_entry);
    EXPECT_EQ(entries[1], 0u);
  }
  EXPECT_TRUE(log.has("Tunnel disconnected (failures=1)"));
}

// After a failed attempt, a tunnel up on another transport than the first
// the service names is taken down and tried again, unseen by the
// connection steps; the report of its own stop is no failure.
TEST_F(TunnelController, ATunnelUpAfterFailuresOnAnotherTransportTriesThePreferredOneAgain) {
  tunnel_selector &s = model_get_phone()->tunnel;
  s.count = 2;
  // UDP comes first in the order and is therefore the preferred transport that the tunnel's actual
  // one is compared with.
  s.order[0] = TUNNEL_TRANSPORT_UDP;
  s.order[1] = TUNNEL_TRANSPORT_REAL_TCP;
  s.ports.udp.count = s.ports.real_tcp.count = 1;
  struct row {
    int transport;
    bool retried;
  };
  // Stopping doesn't clear the count of failures, but the UDP row ends connected, which does. The
  // TCP row thus counts from 0 to 1, as its log line expects.
  for (const row &r : {row{TUNNEL_TRANSPORT_UDP, false}, row{TUNNEL_TRANSPORT_REAL_TCP, true}}) {
    SCOPED_TRACE(r.transport);
    controller_tunnel_stop();
    posted.clear();
    start();
    report(TUNNEL_EVENT_FAILED, false);
    // Networking restarts the steps, which stop and start the tunnel.
    pass(qz_dur_from_secs(10));
    start();
    engine.clear();
    connected_transport = r.transport;
    report(TUNNEL_EVENT_CONNECTED, true);
    if (!r.retried) {
      EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_CONNECTED);
      EXPECT_EQ(posted, "connected_state(1);");
      EXPECT_EQ(engine, "");
      continue;
    }
    EXPECT_TRUE(log.has("Tunnel failed to connect 1 times before succeeding, retry to see if UDP is possible"));
    // The old tunnel is stopped before the engine is asked to connect again, and the state stays
    // WAITING_TO_CONNECT throughout.
    EXPECT_EQ(engine, "reset_evsip;reset_tunnel;stop;init(25,46,5152);");
    EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_WAITING_TO_CONNECT);
    EXPECT_EQ(posted, "");
    const int failures = log.count("Tunnel disconnected (failures=");
    // This is the down report of the controller's own stop. It uses up retry_down_expected, so
    // neither the state nor the count of failures changes.
    report(TUNNEL_EVENT_DISCONNECTED, false);
    EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_WAITING_TO_CONNECT);
    EXPECT_EQ(log.count("Tunnel disconnected (failures="), failures);
    connected_transport = TUNNEL_TRANSPORT_UDP;
    // The retry set the count of failures back to 0, so this tunnel is kept and the connection
    // steps hear of it, once.
    report(TUNNEL_EVENT_CONNECTED, true);
    EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_CONNECTED);
    EXPECT_EQ(posted, "connected_state(1);");
  }
}

// Each of the two resets is repeated while it answers true, three times at most, and the stop
// follows in either case.
TEST_F(TunnelController, StopResetsWhileResetsGoOutThenStops) {
  struct row {
    int evsip_ok, tunnel_ok;
    const char *calls;
  };
  // In the second row, 5 is cut short by the limit of three tries, while 1 gives one true answer
  // and then the false one that ends the loop.
  for (const row &r : {row{0, 0, "reset_evsip;reset_tunnel;stop;"},
                       row{5, 1, "reset_evsip;reset_evsip;reset_evsip;reset_tunnel;reset_tunnel;stop;"}}) {
    // Each row stops a tunnel that was started, and the clear() below removes the init entry from
    // the comparison.
    start();
    engine.clear();
    evsip_resets_left = r.evsip_ok;
    tunnel_resets_left = r.tunnel_ok;
    controller_tunnel_stop();
    EXPECT_EQ(engine, r.calls);
    EXPECT_EQ(controller_tunnel_get_state(), TUNNEL_CONTROLLER_STARTUP);
    EXPECT_EQ(controller_tunnel_get_error(), 0u);
  }
}

// The service's statistics requests, on the same clock.
class TunnelStats : public TunnelController {};

// A period of 5 s gives 10 half-second buckets, numbered from 0 after the reset, and a report due
// 5000 ms later.
TEST_F(TunnelStats, ARequestWithResetReportsItsBucketsOneIntervalLater) {
  EXPECT_TRUE(controller_tunnel_stats_request(4, 71, 5, true));
  EXPECT_EQ(engine, "reset_buckets(4);");
  EXPECT_TRUE(log.has("New tunnel stats request (index=4, id=71, buckets=0->10 ms_until_report=5000)"));
  // At 4.9 s nothing may go out yet; the last 100 ms make the report due.
  pass(qz_dur_from_ms(4900));
  EXPECT_EQ(engine, "reset_buckets(4);");
  pass(qz_dur_from_ms(100));
  EXPECT_EQ(engine, "reset_buckets(4);buckets(4,0,10);report(4,71,0,1,10);");
  // The next request goes on from the buckets already reported.
  engine.clear();
  // Without a reset the start moves on by the last count, from 0 to 10, and the report time is 5 s
  // after the previous one.
  EXPECT_TRUE(controller_tunnel_stats_request(4, 72, 5, false));
  pass(qz_dur_from_secs(5));
  EXPECT_EQ(engine, "buckets(4,10,10);report(4,72,10,1,10);");
  // Slots run from 0 to 9, so 10 is the first index to be refused.
  EXPECT_FALSE(controller_tunnel_stats_request(10, 1, 5, true));
  EXPECT_TRUE(log.has("Invalid TUNNEL_STATS_TUNNEL_INDEX (10)"));
}

TEST_F(TunnelStats, ALateRequestGrowsToTwentyBucketsAndALongOneIsCut) {
  struct row {
    uint32_t index, interval;
    const char *line;
  };
  // Each new report time lies 30 s in the past: 4 + 60 buckets give 20, and
  // 30 + 60 are cut to 20, which moves the report time back.
  for (const row &r : {row{6, 2, "New tunnel stats request (index=6, id=2, buckets=4->24 ms_until_report=-22000)"},
                       row{7, 15, "New tunnel stats request (index=7, id=2, buckets=30->50 ms_until_report=-35000)"}}) {
    EXPECT_TRUE(controller_tunnel_stats_request(r.index, 1, r.interval, true));
    pass(qz_dur_from_secs(r.interval));
    // The new report time is the old one plus the interval. Waiting 30 s beyond that interval puts
    // it exactly 30 s, or 60 buckets, in the past.
    pass(qz_dur_from_secs(30 + r.interval));
    EXPECT_TRUE(controller_tunnel_stats_request(r.index, 2, r.interval, false));
    EXPECT_TRUE(log.has(r.line)) << r.line;
    // The report time is already past, so the timer fires at once; running the loop here keeps the
    // report from staying pending into the next row.
    settle();
  }
}

// Slot 1 is due after 1 s and slot 3 after 2 s. Both orders of asking must give the same reports.
TEST_F(TunnelStats, PendingRequestsAreReportedInOrderOfTheirTimesWhicheverCameFirst) {
  for (bool one_first : {false, true}) {
    engine.clear();
    uint32_t order[2][2] = {{3, 1}, {1, 3}};
    for (uint32_t index : order[one_first]) {
      EXPECT_TRUE(controller_tunnel_stats_request(index, index * 11, index == 1 ? 1 : 2, true));
    }
    engine.clear();
    // One jump makes both requests due in the same timer run, so their order comes from the report
    // times and not from separate timers.
    pass(qz_dur_from_secs(2));
    EXPECT_EQ(engine, "buckets(1,0,2);report(1,11,0,1,2);buckets(3,0,4);report(3,33,0,1,4);");
  }
  // A second request for a pending slot replaces it.
  EXPECT_TRUE(controller_tunnel_stats_request(2, 5, 1, true));
  // The slot is still pending, so the new id and times take the old ones' place, and one report
  // goes out, with id 6.
  EXPECT_TRUE(controller_tunnel_stats_request(2, 6, 1, true));
  EXPECT_TRUE(log.has("Overwriting previous stats request (id=5)"));
  engine.clear();
  pass(qz_dur_from_secs(1));
  EXPECT_EQ(engine, "buckets(2,0,2);report(2,6,0,1,2);");
}

}  // namespace
