// The room-system exchange against a scripted adapter: the link's model, the
// pcomms frames both ways and the clock are played through link-time wraps
// (see CMakeLists.txt).
#include "phone/common/controller/lyncrs/lync_rs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/log_capture.h"

namespace {

// What the fake adapter plays and records. One instance is shared by the wraps and the tests, and
// SetUp replaces it whole.
struct adapter_world {
  int model = 0;
  int64_t now = 1000000;
  std::vector<std::vector<uint8_t>> sent;  // type, then payload
  std::deque<std::vector<uint8_t>> to_core;
  int restarts = 0;
  std::vector<int> pushes;
  // Makes sends fail with ERROR_TRY_AGAIN, and nothing is recorded in sent.
  bool refuse = false;
};

adapter_world w;
pcomms fake_link;

}  // namespace

extern "C" {
// The linker's wrap option sends calls for a symbol to the same name prefixed with __wrap_. The
// names are mangled C++ ones, hence extern "C" to stop a second mangling; changing a wrapped
// function's name or parameters means changing the name here too.
int __wrap__Z21room_system_get_modelv() { return w.model; }
pcomms *__wrap__Z20phone_pcomms_contextv() { return &fake_link; }
error_code __wrap__Z11pcomms_sendP6pcommsPKhi(pcomms *, const uint8_t *frame, int) {
  if (w.refuse) return ERROR_TRY_AGAIN;
  size_t length = frame[6] | static_cast<size_t>(frame[7]) << 8;
  // Keeps just the type and the payload, so a payload offset is one higher in a recorded frame.
  std::vector<uint8_t> f{frame[4]};
  f.insert(f.end(), frame + PCOMMS_FRAME_HEADER_SIZE, frame + PCOMMS_FRAME_HEADER_SIZE + length);
  w.sent.push_back(f);
  return ERROR_SUCCESS;
}
error_code __wrap__Z11pcomms_recvP6pcommsPhii(pcomms *, uint8_t *frame, int channel, int) {
  // One scripted frame is handed out per call, and an empty queue looks like a silent adapter.
  if (channel != 1 || w.to_core.empty()) return ERROR_TRY_AGAIN;
  std::vector<uint8_t> f = w.to_core.front();
  w.to_core.pop_front();
  memset(frame, 0, PCOMMS_FRAME_SIZE);
  frame[2] = 1;
  frame[4] = f[0];
  frame[5] = 255;
  // The length leaves out the type byte. The high length byte stays 0 from the memset, so a
  // scripted payload can have at most 255 bytes.
  frame[6] = static_cast<uint8_t>(f.size() - 1);
  memcpy(frame + PCOMMS_FRAME_HEADER_SIZE, f.data() + 1, f.size() - 1);
  return ERROR_SUCCESS;
}
void __wrap__Z18networking_restartv() { w.restarts++; }
void __wrap__Z25state_update_push_by_typei(int type) { w.pushes.push_back(type); }
int64_t __wrap__Z19time_internal_clockv() { return w.now; }
}

namespace {

// Filled in by SetUp and used to advance the fake clock.
int64_t SECOND = 0;  // one second of the internal clock
uint32_t be(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

struct LyncRs : ::testing::Test {
  // Entering and leaving FINISHED post messages, so the loop must exist before the first test
  // runs.
  static void SetUpTestSuite() {
    if (!ploop_get()) {
      ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    }
  }
  // Also called inside tests to start each table row afresh, so it has to reset everything a row
  // can touch: the fake adapter, the phone's settings and the exchange itself.
  void SetUp() override {
    SECOND = qz_dur_from_secs(1);
    w = {};
    w.model = 36;
    model_phone_t *phone = model_get_phone();
    phone->local.dhcp = 1;
    phone->local.net_port_speed = 0;
    phone->pushed.volume = 4;
    // Marks the addresses as untouched, so a test can tell whether finish wrote them.
    for (auto &v : phone->room_system_steps) v = UINT32_MAX;
    // Needed after the clock jumps back to its start: a display wait left by an earlier row would
    // otherwise lie in the future and block the updates.
    lync_rs_reset();
    lync_rs_start();
  }
  void TearDown() override { lync_rs_stop(); }
  void step(int64_t advance_us = 0) {
    w.now += advance_us;
    lync_rs_update();
  }
  std::vector<uint8_t> types() {
    std::vector<uint8_t> out;
    for (auto &f : w.sent) out.push_back(f[0]);
    return out;
  }
  // A 116 result; the addresses 10.0.0.5, 255.255.255.0, 10.0.0.1, 10.0.0.2.
  static std::vector<uint8_t> result(uint32_t code, uint32_t autoneg, size_t cut = 0) {
    std::vector<uint8_t> f{LYNC_RS_FRAME_NETWORK_RESULT};
    put(f, code);
    put(f, 100);
    put(f, 1);
    put(f, autoneg);
    f.insert(f.end(), {0x12, 0x34, 0, 0});
    f.insert(f.end(), {10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    f.resize(f.size() - cut);
    return f;
  }
  // The first step after a reset sends the settings and moves the state on; no ping has gone out
  // yet.
  void send_settings() {
    step();
    ASSERT_EQ(lync_rs_get_state(), LYNC_RS_SENT_NETWORK_SETTINGS);
  }
  uint32_t osd() {
    uint32_t e = 0;
    lync_rs_get_osd_msg(1, 0, &e);
    return e;
  }
};

TEST_F(LyncRs, WithoutALyncModelTheStepIsFinishedAndSendsNothing) {
  // The state stays NEW, yet the step reports finished because the model isn't one of the two.
  w.model = 0;
  for (int i = 0; i < 5; i++) step(SECOND);
  EXPECT_TRUE(lync_rs_finished());
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(lync_rs_get_state(), LYNC_RS_NEW);
}

TEST_F(LyncRs, TheSettingsFrameCarriesTheAddressesAndTheLinkSetting) {
  struct row {
    uint32_t setting, speed, duplex;
  };
  // Settings 0 and 7 both fall to the automatic case, which is sent as speed 0 and duplex 1.
  const row rows[] = {{1, 10, 0}, {2, 10, 1}, {3, 100, 0}, {4, 100, 1}, {0, 0, 1}, {7, 0, 1}};
  for (bool dhcp : {true, false}) {
    for (const row &r : rows) {
      SetUp();
      model_phone_t *phone = model_get_phone();
      phone->local.dhcp = dhcp;
      const uint8_t ip[4] = {192, 168, 9, 7}, nm[4] = {255, 255, 0, 0}, gw[4] = {192, 168, 0, 1},
                    ns[4] = {192, 168, 0, 2};
      memcpy(&phone->local.static_ip, ip, 4);
      memcpy(&phone->local.netmask, nm, 4);
      memcpy(&phone->local.gateway, gw, 4);
      memcpy(&phone->local.nameserver, ns, 4);
      phone->local.net_port_speed = r.setting;
      step();
      step();
      ASSERT_EQ(w.sent.size(), 2u);  // the settings, then the first ping at the next step
      const std::vector<uint8_t> &f = w.sent[0];
      // The type byte and 28 bytes of payload, which puts the flag at 1, the addresses at 5 to 20,
      // the speed at 21 and the duplex at 25.
      ASSERT_EQ(f.size(), 29u);
      EXPECT_EQ(f[0], LYNC_RS_FRAME_NETWORK_SETTINGS);
      uint32_t flag;
      memcpy(&flag, f.data() + 1, 4);
      EXPECT_EQ(flag, dhcp ? 1u : 0u);
      std::vector<uint8_t> addresses(f.begin() + 5, f.begin() + 21);
      // With DHCP on, the static addresses set above must not leak into the frame, so 16 zeros are
      // expected.
      std::vector<uint8_t> want(16, 0);
      if (!dhcp) want = {192, 168, 9, 7, 255, 255, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2};
      EXPECT_EQ(addresses, want);
      EXPECT_EQ(be(f, 21), r.speed) << r.setting;
      EXPECT_EQ(be(f, 25), r.duplex) << r.setting;
      EXPECT_EQ(w.sent[1], std::vector<uint8_t>{LYNC_RS_FRAME_PING});
    }
  }
}

TEST_F(LyncRs, PingsEverySecondWhileWaiting) {
  send_settings();
  // The steps land 0.5, 1, 1.5, 2 and 2.5 seconds after the settings. Pings go out at 0.5, 1.5 and
  // 2.5; the steps between find none due.
  for (int i = 0; i < 5; i++) step(SECOND / 2);
  // The first ping at once, then at 1 s and 2 s.
  EXPECT_EQ(types(), (std::vector<uint8_t>{115, 117, 117, 117}));
}

TEST_F(LyncRs, ResultsLeadToFinishedOrToTheirMessagesAndARestart) {
  struct row {
    uint32_t setting, code, autoneg, entry;
    int64_t wait_s;
  };
  // The second and third rows carry a successful result and still fail, because the duplex checks
  // come before it. Codes 4 and 0 have no entry of their own and get the general 314.
  const row rows[] = {
      {0, 5, 1, 408, 5},  {4, 1, 1, 325, 10}, {0, 1, 0, 323, 10}, {0, 2, 1, 331, 5},
      {0, 3, 1, 328, 10}, {0, 4, 1, 314, 10}, {0, 0, 1, 314, 10},
  };
  for (const row &r : rows) {
    SetUp();
    model_get_phone()->local.net_port_speed = r.setting;
    send_settings();
    w.to_core.push_back(result(r.code, r.autoneg));
    step();
    EXPECT_EQ(lync_rs_get_state(), LYNC_RS_RESTART_NETWORKING) << r.code;
    EXPECT_EQ(osd(), r.entry) << r.code;
    // One clock tick before the wait ends nothing may happen; the next step completes it and must
    // restart networking exactly once.
    step(r.wait_s * SECOND - 1);
    EXPECT_EQ(w.restarts, 0) << r.code;
    step(1);
    EXPECT_EQ(w.restarts, 1) << r.code;
    // A failed result must leave the stored addresses alone.
    EXPECT_EQ(model_get_phone()->room_system_steps[0], UINT32_MAX);
  }

  SetUp();
  send_settings();
  w.to_core.push_back(result(1, 1));
  step();
  EXPECT_EQ(lync_rs_get_state(), LYNC_RS_FINISHED);
  EXPECT_TRUE(lync_rs_finished());
  const uint8_t ip[4] = {10, 0, 0, 5};
  EXPECT_EQ(memcmp(&model_get_phone()->room_system_steps[0], ip, 4), 0);
  // Finishing pushes the network state once, and no other push is expected.
  EXPECT_EQ(w.pushes, std::vector<int>{STATE_TYPE_NETWORK});
}

TEST_F(LyncRs, APongOfOneShowsTheDhcpWaitAndExtendsTheDeadline) {
  send_settings();
  // The pong is read at 9 seconds, so the deadline moves from 10 to 19. The step to 18 still
  // waits, and the one to 19 times out, replacing the DHCP entry with the no-answer one.
  step(9 * SECOND);
  std::vector<uint8_t> pong{LYNC_RS_FRAME_PONG};
  put(pong, 1);
  w.to_core.push_back(pong);
  step();
  EXPECT_EQ(osd(), 330u);
  step(9 * SECOND);
  EXPECT_EQ(lync_rs_get_state(), LYNC_RS_SENT_NETWORK_SETTINGS);
  step(SECOND);
  EXPECT_EQ(lync_rs_get_state(), LYNC_RS_RESTART_NETWORKING);
  EXPECT_EQ(osd(), 407u);
}

TEST_F(LyncRs, SilenceTimesOutAfterTenSecondsAndThirtyForModel42) {
  for (int model : {36, 42}) {
    SetUp();
    w.model = model;
    send_settings();
    int64_t limit = model == 42 ? 30 : 10;
    // The deadline itself counts as expired, so the last waiting moment is one tick before it.
    step(limit * SECOND - 1);
    EXPECT_EQ(lync_rs_get_state(), LYNC_RS_SENT_NETWORK_SETTINGS) << model;
    step(1);
    EXPECT_EQ(lync_rs_get_state(), LYNC_RS_RESTART_NETWORKING) << model;
  }
}

TEST_F(LyncRs, ShortResultAndPongFramesAreIgnored) {
  log_capture log;
  send_settings();
  w.to_core.push_back(result(1, 1, 1));  // 35 bytes
  // Three payload bytes, one short of a pong; read as a number anyway, they could pass for the
  // DHCP wait.
  std::vector<uint8_t> pong{LYNC_RS_FRAME_PONG, 0, 0, 1};
  w.to_core.push_back(pong);
  // Each update takes one frame, so two steps are needed for the two short ones, logged as 0x74
  // (116) and 0x76 (118).
  step();
  step();
  EXPECT_EQ(lync_rs_get_state(), LYNC_RS_SENT_NETWORK_SETTINGS);
  EXPECT_EQ(log.count("Ignoring unexpected frame (0x74)"), 1);
  EXPECT_EQ(log.count("Ignoring unexpected frame (0x76)"), 1);
  EXPECT_EQ(model_get_phone()->room_system_steps[0], UINT32_MAX);
  EXPECT_NE(osd(), 330u);
}

TEST_F(LyncRs, WhenFinishedEachVolumeChangeIsSentOnce) {
  send_settings();
  w.to_core.push_back(result(1, 1));
  step();
  // Drops the settings and ping frames, so only volume frames are counted below.
  w.sent.clear();
  step();
  step();
  model_get_phone()->pushed.volume = 7;
  // The change to 7 is refused once and must go out at the following step, then not again: two
  // frames in all, 4 and 7.
  w.refuse = true;
  step();
  w.refuse = false;
  step();
  step();
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[0], (std::vector<uint8_t>{68, 0, 0, 0, 4}));
  EXPECT_EQ(w.sent[1], (std::vector<uint8_t>{68, 0, 0, 0, 7}));
}

}  // namespace
