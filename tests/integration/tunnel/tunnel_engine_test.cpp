// The tunnel engine's thread against the stand-in service's tunnel server:
// transports, selection and inner packets both ways, read back from the
// stack interface's stand-in.
#include "tests/integration/tunnel/tunnel_engine_support.h"

namespace {
using namespace tunnel_engine_support;

TEST_F(EngineTest, UdpProbesThreePassesAndTakesTheOpenPort) {
  stand_in s({"--udp", "--echo"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  uint16_t closed1 = (uint16_t)free_udp_port(), closed2 = (uint16_t)free_udp_port();
  log_capture log(DEBUG_LEVEL_INFO);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {closed1, closed2, (uint16_t)s.ports[0]}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  auto took = std::chrono::steady_clock::now() - started;
  // Probes 250 ms apart: the open port answers in the first pass, the two
  // closed ones are tried twice more before the third pass ends.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(count_events(TUNNEL_EVENT_CONNECTED), 1);
  EXPECT_GE(log.count("Sent tunnel probe (port=" + std::to_string(closed1) + ")"), 3);
  EXPECT_EQ(log.count("Sent tunnel probe (port=" + std::to_string(s.ports[0]) + ")"), 1);
  EXPECT_NE(tunnel_get_local_media_port(), 0);
  expect_round_trip(s);
}

TEST_F(EngineTest, UdpWithTheFirstPortOpenConnectsAtOnceAndShrugsOffStrays) {
  stand_in s({"--udp", "--echo", "--strays"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  log_capture log(DEBUG_LEVEL_INFO);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0], (uint16_t)free_udp_port()}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // An empty datagram and garbage from a third address are dropped; an
  // unknown UDPtun sender is told to reset; the tunnel stays up.
  EXPECT_TRUE(s.saw("\"stray_rst\"")) << s.process.output;
  expect_round_trip(s);
  // Garbage from a stranger never reaches the endpoint's parser.
  EXPECT_TRUE(log.has("Dropped stray datagram"));
  EXPECT_EQ(log.count("Malformed UDPtun packet"), 0);
  EXPECT_TRUE(tunnel_is_connected());
  EXPECT_EQ(count_events(TUNNEL_EVENT_DISCONNECTED), 0);
}

TEST_F(EngineTest, RealTcpConnectsAndCarriesEveryPacketType) {
  stand_in s({"--echo", "--connections", "3"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_TRUE(s.saw("\"peer_id\": \"engine-client\"")) << s.process.output;
  EXPECT_TRUE(s.saw("\"marker\": \"RTCP\"")) << s.process.output;
  expect_round_trip(s);
}

TEST_F(EngineTest, RealTcpDeliversARecordThatCameWithTheHello) {
  stand_in s({"--echo", "--early-record"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  std::string want = "early-record-payload";
  bool found = wait_until([&] {
    for (auto &r : tunnelif_recorder_take_rx())
      if (std::string(r.begin(), r.end()).find(want) != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, RealTcpTriesAgainAfterAResetAtEachHandshakeState) {
  // After the server's hello the client has written all it needs and holds
  // itself connected until it reads the end: no back-off then.
  struct {
    const char *state;
    bool backs_off;
  } cases[] = {{"accepted", true}, {"client_hello", true}, {"server_hello", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    stand_in s({"--echo", "--connections", "2", "--reset-at", c.state});
    ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
    ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]})));
    ASSERT_TRUE(s.saw("\"reset\"")) << s.process.output;
    auto reset = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.saw("\"data\"")) << s.process.output;  // the second connection's handshake
    if (c.backs_off) {
      EXPECT_GE(std::chrono::steady_clock::now() - reset, std::chrono::milliseconds(1800));
    }
    ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
    expect_round_trip(s);
    tunnel_stop();
    ASSERT_TRUE(wait_until([] { return tunnel_disconnected(); }));
  }
}

TEST_F(EngineTest, UdpTriesAgainAfterAResetAtEachHandshakeState) {
  // Each RST comes within a second of the SYN, so the next SYN waits the
  // first second of back-off.
  for (const char *state : {"accepted", "client_hello", "server_hello"}) {
    SCOPED_TRACE(state);
    stand_in s({"--udp", "--echo", "--reset-at", state});
    ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
    ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {})));
    ASSERT_TRUE(s.saw("\"reset\"")) << s.process.output;
    auto reset = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.saw("\"data\"")) << s.process.output;
    EXPECT_GE(std::chrono::steady_clock::now() - reset, std::chrono::milliseconds(800));
    ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
    expect_round_trip(s);
    tunnel_stop();
    ASSERT_TRUE(wait_until([] { return tunnel_disconnected(); }));
  }
}

TEST_F(EngineTest, RealTcpStreamGarbageIsPassedOverAndTheRecordsBehindItArrive) {
  stand_in s({"--echo", "--garbage"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_TRUE(s.saw("\"garbage\"")) << s.process.output;
  // Nothing of the garbage is taken for a packet; the records behind it are.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(tunnelif_recorder_take_rx().empty());
  expect_round_trip(s);
  EXPECT_TRUE(tunnel_is_connected());
  EXPECT_EQ(count_events(TUNNEL_EVENT_DISCONNECTED), 0);
}

TEST_F(EngineTest, UdpFailingMovesToRealTcp) {
  stand_in s({"--echo"});
  ASSERT_EQ(s.ports.size(), 1u) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_FAKE_TCP, TUNNEL_TRANSPORT_UDP, TUNNEL_TRANSPORT_REAL_TCP},
                                  {(uint16_t)free_udp_port()}, {(uint16_t)s.ports[0]})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_EQ(count_events(TUNNEL_EVENT_FAILED), 0);
  expect_round_trip(s);
}

TEST_F(EngineTest, ADodgyUdpPortIsDroppedAfterThreeResets) {
  stand_in s({"--udp", "--echo", "--extra-ports", "2", "--rst-port", "1"});
  ASSERT_EQ(s.ports.size(), 3u) << s.process.output;
  log_capture log(DEBUG_LEVEL_WARNING);
  uint16_t dodgy = (uint16_t)s.ports[1];
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)free_udp_port(), dodgy, (uint16_t)s.ports[2]}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  EXPECT_TRUE(log.has("Retry tunnel without dodgy UDP port (" + std::to_string(dodgy) + ")"));
  EXPECT_TRUE(s.saw("\"rst port\"")) << s.process.output;
  expect_round_trip(s);
}

TEST_F(EngineTest, NothingEnabledFailsAndTheThreadKeepsRunning) {
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP, TUNNEL_TRANSPORT_REAL_TCP}, {}, {})));
  EXPECT_TRUE(wait_until([] { return count_events(TUNNEL_EVENT_FAILED) == 1; }));
  EXPECT_TRUE(wait_until([] { return tunnel_disconnected(); }));
  EXPECT_EQ(tunnel_get_local_media_port(), 0);
  stand_in s({"--echo"});
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_REAL_TCP}, {}, {(uint16_t)s.ports[0]})));
  EXPECT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
}

TEST_F(EngineTest, InitWhileConnectedDisconnectsDrainsAndConnectsAgain) {
  stand_in s({"--udp", "--echo"});
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {})));
  EXPECT_TRUE(wait_until([] { return count_events(TUNNEL_EVENT_DISCONNECTED) == 1; }));
  for (auto &q : tx_queues) EXPECT_EQ(tx_queue_length(&q), 0);
  EXPECT_TRUE(wait_until([] { return count_events(TUNNEL_EVENT_CONNECTED) == 2; })) << s.process.output;
}

TEST_F(EngineTest, RequestsNeverBlockWhileTheThreadIsBusy) {
  // The Tunnel thread stops at the send lock after taking one request; a
  // full event descriptor must not hold the requesters, who hold the state
  // lock while they signal.
  os_lock_obtain(&tunnel_engine.send_lock);
  std::atomic<int> done{0};
  std::thread requester([&] {
    for (int i = 0; i < 300; i++) {
      tunnel_stop();
      done++;
    }
  });
  bool finished = wait_until([&] { return done == 300; }, std::chrono::seconds(10));
  os_lock_release(&tunnel_engine.send_lock);
  if (!finished) {
    test_deadline guard("a request blocked on the event descriptor", std::chrono::seconds(20));
    requester.join();
  } else {
    requester.join();
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(wait_until([] { return tunnel_disconnected(); }));
}

}  // namespace

namespace {
using namespace tunnel_engine_support;

TEST_F(EngineTest, TheClientsPacketsKeepLeavingDuringADownload) {
  // While data keeps arriving the wait never ends by its deadline; what is
  // queued must still go out, not wait for the stream to pause.
  stand_in s({"--udp", "--echo", "--flood", "4"});
  ASSERT_TRUE(start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)s.ports[0]}, {})));
  ASSERT_TRUE(wait_until([] { return tunnel_is_connected(); })) << s.process.output;
  ASSERT_TRUE(s.saw("\"flood_start\""));
  std::vector<std::string> heads;
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bytes b = inner_packet(200, (uint8_t)(100 + i));
    send_inner(TUNNEL_PACKET_DATA, b);
    char hex[41];
    for (int j = 0; j < 20; j++) snprintf(hex + 2 * j, 3, "%02x", b[j]);
    heads.push_back(hex);
  }
  ASSERT_TRUE(s.saw("\"flood_end\"", 200)) << s.process.output.substr(0, 2000);
  size_t end = s.process.output.find("\"flood_end\"");
  for (const auto &h : heads) {
    size_t at = s.process.output.find(h);
    EXPECT_LT(at, end) << h << " arrived after the download";
  }
  tunnelif_recorder_take_rx();
}

}  // namespace
