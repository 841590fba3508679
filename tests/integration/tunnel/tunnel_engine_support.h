/*
 * A test builds a stand_in, passes its ports through make_selector to start, waits for the
 * connection, and then lets expect_round_trip send packets and match what comes back. The engine
 * is created once and outlives each test, so EngineTest clears the recorded events and packets
 * before a test and waits for disconnection after it. Events go through record_event into one
 * shared list, which tests poll with count_events.
 */
#pragma once
// What the engine's whole-thread tests share: one engine per program with a
// recording event callback, the stand-in tunnel server, selectors, and inner
// packets sent through the queues and read back from the stack interface's
// stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tunnelif/tunnelif_recorder.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "phone/net/tunnel/tunnel_udp.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace tunnel_engine_support {

using bytes = std::vector<uint8_t>;

inline std::mutex events_lock;
inline std::vector<int> events;

inline void record_event(int event) {
  std::lock_guard<std::mutex> g(events_lock);
  events.push_back(event);
}

inline int count_events(int event) {
  std::lock_guard<std::mutex> g(events_lock);
  return (int)std::count(events.begin(), events.end(), event);
}

struct engine_environment : ::testing::Environment {
  void SetUp() override {
    if (getenv("QZ_TUNNEL_TRACE")) {
      debug_set_by_id(debug_stderr, DEBUG_TUNNEL, DEBUG_LEVEL_TRACE);
      debug_set_by_id(debug_stderr, DEBUG_PTUNNEL, DEBUG_LEVEL_TRACE);
    }
    ASSERT_TRUE(tunnel_create(record_event));
  }
};
// Registered while globals are initialised, before the tests run; being inline, it happens once
// however many files include this header. GoogleTest owns the object and deletes it.
inline const auto *environment = ::testing::AddGlobalTestEnvironment(new engine_environment);

using ::free_udp_port;

struct stand_in {
  test_process process;
  std::vector<int> ports;
  // ports stays empty if the server never reports that it listens, so tests check its size before
  // using it.
  explicit stand_in(const std::vector<std::string> &options) : process(args(options)) {
    if (!process.wait_for("\"listening\"")) return;
    size_t at = process.output.find("\"ports\": [");
    if (at == std::string::npos) {
      at = process.output.find("\"port\": ");
      if (at != std::string::npos) ports.push_back(atoi(process.output.c_str() + at + 8));
      return;
    }
    const char *p = process.output.c_str() + at + 10;
    while (*p && *p != ']') {
      // strtol leaves p just past the digits: "4000, 4001]" yields 4000, the separators are
      // skipped, then 4001, and the bracket ends the loop.
      ports.push_back((int)strtol(p, const_cast<char **>(&p), 10));
      while (*p == ',' || *p == ' ') p++;
    }
  }
  static std::vector<std::string> args(const std::vector<std::string> &options) {
    std::vector<std::string> a{"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--id",
                               "stand-in-server"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  bool saw(const std::string &text, int rounds = 100) { return process.wait_for(text, rounds); }
};

// The order list is the order in which transports are tried. Each list must fit its array in the
// selector.
inline tunnel_selector make_selector(std::vector<int64_t> order, std::vector<uint16_t> udp, std::vector<uint16_t> real) {
  tunnel_selector s{};
  s.count = (int)order.size();
  for (size_t i = 0; i < order.size(); i++) s.order[i] = order[i];
  s.ports.udp.count = (int)udp.size();
  for (size_t i = 0; i < udp.size(); i++) s.ports.udp.ports[i] = udp[i];
  s.ports.real_tcp.count = (int)real.size();
  for (size_t i = 0; i < real.size(); i++) s.ports.real_tcp.ports[i] = real[i];
  return s;
}

// True means only that the request was accepted: with no ports at all it still returns true, and a
// failure event follows. Callers wait for the connection separately.
inline bool start(const tunnel_selector &s, const proxy_settings *proxy = nullptr) {
  return tunnel_init(inet_addr("169.254.192.192"), inet_addr("255.255.255.252"), inet_addr("169.254.192.193"),
                     inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &s, 9, proxy, 0, "engine-client", 5060);
}

// Leaves the engine idle for the next test.
struct EngineTest : ::testing::Test {
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(events_lock);
      events.clear();
    }
    tunnelif_recorder_clear();
  }
  void TearDown() override {
    // Stopping is only a request, so the wait keeps the next test from starting on a live tunnel.
    tunnel_stop();
    EXPECT_TRUE(wait_until([] { return tunnel_disconnected(); }));
  }
};

// Builds a patterned packet with a few IPv4 header fields set; size must be at least 10. The
// length is big-endian: 1500 gives bytes 5 and 220. Different marks keep packets distinguishable.
inline bytes inner_packet(size_t size, uint8_t mark) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(mark + i * 7);
  b[0] = 0x45;
  b[1] = 0;
  b[2] = (uint8_t)(size >> 8);
  b[3] = (uint8_t)size;
  b[9] = 6;
  return b;
}

inline void send_inner(int type, const bytes &b) {
  pktbuf *p = tunnel_pktbuf_alloc(b.size(), true);
  ASSERT_NE(p, nullptr);
  memcpy(pktbuf_put(p, b.size()), b.data(), b.size());
  tunnel_pktbuf_send(type, p, 0);
}

// Waits until every packet came back through the stack interface.
inline bool echoed(std::vector<bytes> expected) {
  std::vector<bytes> got;
  // got outlives each poll, so packets may arrive spread out and in any order; extra ones are
  // ignored.
  bool all = wait_until([&] {
    for (auto &r : tunnelif_recorder_take_rx()) got.push_back(r);
    for (auto &e : expected)
      if (std::find(got.begin(), got.end(), e) == got.end()) return false;
    return true;
  });
  return all;
}

// Needs a connected tunnel and a server started with --echo.
inline void expect_round_trip(stand_in &s) {
  std::vector<bytes> sent;
  int types[] = {TUNNEL_PACKET_DATA, TUNNEL_PACKET_BW_TEST, TUNNEL_PACKET_AUDIO, TUNNEL_PACKET_VIDEO,
                 TUNNEL_PACKET_PC, TUNNEL_PACKET_DATA_LOW_PRIO};
  // Sizes run from 60 to 1060 bytes, one for each packet type.
  for (int i = 0; i < 6; i++) {
    sent.push_back(inner_packet(60 + 200 * (size_t)i, (uint8_t)(i + 1)));
    send_inner(types[i], sent.back());
  }
  sent.push_back(inner_packet(1500, 9));  // split into parts on the way back
  send_inner(TUNNEL_PACKET_DATA, sent.back());
  bool all = echoed(sent);
  s.process.pump(100);
  EXPECT_TRUE(all) << s.process.output;
}

}  // namespace tunnel_engine_support
