// Media tunnels against the stand-in media-tunnel peer, each test in a
// network namespace of its own: the real engine keeps the service tunnel to
// the stand-in tunnel server over UDP, and a media tunnel on the same socket
// meets the peer in either role. The peer's inner packets go to the real
// stack, which must keep them away from the service's sockets.
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/qzloop/qzloop.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/tunnel_media.h"
#include "tests/integration/tunnel/tunnel_engine_support.h"
#include "tests/support/private_netns.h"

namespace {
using namespace tunnel_engine_support;

constexpr const char *PEER_ID = "media-peer";

std::vector<qz_wchar> wide(const std::string &s) {
  std::vector<qz_wchar> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

uint32_t media_state(std::string *peer_id = nullptr) {
  char text[64] = "unset";
  uint32_t id = 0;
  uint32_t state = tunnel_get_media_tunnel_state(1, &id, text, sizeof text);
  if (peer_id) *peer_id = text;
  return state;
}

struct media_peer {
  test_process process;
  int port = 0;
  explicit media_peer(std::vector<std::string> options) : process(args(std::move(options))) {
    if (!process.wait_for("\"listening\"")) return;
    size_t at = process.output.find("\"port\": ");
    if (at != std::string::npos) port = atoi(process.output.c_str() + at + 8);
  }
  static std::vector<std::string> args(std::vector<std::string> options) {
    std::vector<std::string> a{"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/media_tunnel_peer.py", "--id",
                               PEER_ID, "--seconds", "25"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
};

// The engine with its service tunnel up over UDP, in this namespace.
struct MediaTunnel : ::testing::Test {
  std::unique_ptr<stand_in> server;
  uint16_t media_port = 0;

  // The engine itself is the support environment's.
  bool bring_up() {
    server = std::make_unique<stand_in>(std::vector<std::string>{"--udp", "--echo"});
    if (server->ports.size() != 1) return false;
    if (!start(make_selector({TUNNEL_TRANSPORT_UDP}, {(uint16_t)server->ports[0]}, {}))) return false;
    if (!wait_until([] { return tunnel_is_connected(); })) return false;
    media_port = tunnel_get_local_media_port();
    return media_port != 0;
  }
  void TearDown() override {
    tunnel_stop_media_tunnel(1);
    tunnel_stop();
    EXPECT_TRUE(wait_until([] { return tunnel_disconnected() && media_state() == MEDIA_TUNNEL_STATE_IDLE; }));
  }
  static bool start_media(uint16_t peer_port, bool is_server, bool is_local, const std::string &expected) {
    qz_sock_addr peer;
    qz_sock_addr_construct_addr4_port(&peer, inet_addr("127.0.0.1"), peer_port);
    std::vector<qz_wchar> id = wide(expected);
    return tunnel_start_media_tunnel(1, 77, &peer, is_server, is_local, id.data());
  }
};

// A tunnelled UDP socket of the stack on 169.254.192.192:port, for tunnel
// index `tunnel`; counts what it reads.
struct stack_socket {
  qzloop *loop;
  qzloop_luff *luff = nullptr;
  std::string received;
  stack_socket(qzloop *l, uint16_t port, uint32_t tunnel) : loop(l) {
    qz_sock_addr local, remote;
    qz_sock_addr_construct_addr4_port(&local, inet_addr("169.254.192.192"), port);
    qz_sock_addr_construct_addr4_port(&remote, inet_addr("169.254.10.1"), 4000);
    tunnel_queue_target target{tunnel, TUNNEL_PACKET_DATA};
    EXPECT_EQ(net_create_luff_udp(loop, &local, &remote, nullptr, &target, &luff), ERROR_SUCCESS);
  }
  ~stack_socket() {
    if (luff) qzloop_luff_destroy(luff);
  }
  void drain() {
    char buffer[256];
    size_t n = 0;
    while (luff && qzloop_luff_read(luff, buffer, sizeof buffer, &n) == ERROR_SUCCESS && n > 0)
      received.append(buffer, n);
  }
};

TEST_F(MediaTunnel, ClientFollowsTheServersHolePunchToItsNewPortAndKeepsItsPacketsToItself) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(bring_up()) << (server ? server->process.output : "");
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  {
    stack_socket signalling(loop, 5152, 0), media(loop, 6000, 1);
    log_capture log(DEBUG_LEVEL_TRACE);
    size_t free_before = tunnel_pktbuf_free_blocks(false);
    // Told a port nobody listens on: the server's hole punches from its
    // real port, showing the expected id, take the tunnel there.
    ASSERT_TRUE(start_media((uint16_t)free_udp_port(), false, false, PEER_ID));
    EXPECT_TRUE(wait_until([] { return media_state() != MEDIA_TUNNEL_STATE_IDLE; }));
    media_peer peer({"--role", "server", "--client-port", std::to_string(media_port), "--hole-punches", "20",
                     "--inner-to", "5152", "--inner-to", "6000"});
    ASSERT_NE(peer.port, 0) << peer.process.output;
    std::string peer_id;
    ASSERT_TRUE(wait_until([&] { return media_state(&peer_id) == MEDIA_TUNNEL_STATE_CONNECTED; }))
        << peer.process.output;
    EXPECT_EQ(peer_id, PEER_ID);
    uint32_t id = 0;
    tunnel_get_media_tunnel_state(1, &id, nullptr, 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(log.count("Peer address for media tunnel 1 changed"), 1);
    EXPECT_TRUE(log.has(":" + std::to_string(peer.port)));
    EXPECT_GE(log.count("[MEDIATUN01] Hole-punch"), 1);
    EXPECT_TRUE(peer.process.wait_for("\"inner_sent\", \"port\": 6000")) << peer.process.output;
    EXPECT_TRUE(wait_until([&] {
      qzloop_step(loop, 1);
      media.drain();
      return !media.received.empty();
    }));
    EXPECT_EQ(media.received, "from the media peer");
    // The packet for the service's socket is dropped without an answer.
    signalling.drain();
    EXPECT_EQ(signalling.received, "");
    EXPECT_TRUE(wait_until([&] { return log.has("Dropped a packet from tunnel 1 for no socket of that tunnel"); }));
    // Hole punches were freed as they came: the endpoint blocks are back.
    peer.process.pump(200);
    EXPECT_GE(tunnel_pktbuf_free_blocks(false) + 8, free_before);
  }
  qzloop_destroy(loop);
}

TEST_F(MediaTunnel, APortChangeNeedsTheExpectedIdAndNeverMovesALocalTunnel) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(bring_up()) << (server ? server->process.output : "");
  struct {
    bool is_local;
    const char *expected;
  } cases[] = {{false, "someone-else"}, {true, PEER_ID}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    log_capture log(DEBUG_LEVEL_INFO);
    ASSERT_TRUE(start_media((uint16_t)free_udp_port(), false, c.is_local, c.expected));
    EXPECT_TRUE(wait_until([] { return media_state() == MEDIA_TUNNEL_STATE_CONNECTING; }));
    media_peer peer({"--role", "server", "--client-port", std::to_string(media_port), "--hole-punches", "10"});
    // Each hole punch is logged as nobody's and freed.
    EXPECT_TRUE(wait_until([&] {
      peer.process.pump(10);
      return log.count("[UNKNOWNTUN] Hole-punch") >= 10;
    })) << peer.process.output;
    EXPECT_EQ(log.count("changed from"), 0);
    EXPECT_EQ(media_state(), MEDIA_TUNNEL_STATE_CONNECTING);
    EXPECT_EQ(peer.process.output.find("\"syn\""), std::string::npos) << peer.process.output;
    tunnel_stop_media_tunnel(1);
    EXPECT_TRUE(wait_until([] { return media_state() == MEDIA_TUNNEL_STATE_IDLE; }));
  }
}

TEST_F(MediaTunnel, ListeningServerTakesTheClientFromItsNewPortAndGetsItsId) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(bring_up()) << (server ? server->process.output : "");
  log_capture log(DEBUG_LEVEL_INFO);
  ASSERT_TRUE(start_media((uint16_t)free_udp_port(), true, false, PEER_ID));
  ASSERT_TRUE(wait_until([] { return media_state() == MEDIA_TUNNEL_STATE_LISTENING; }));
  std::string text;
  media_state(&text);
  EXPECT_EQ(text, "");
  media_peer peer({"--role", "client", "--client-port", std::to_string(media_port)});
  std::string peer_id;
  ASSERT_TRUE(wait_until([&] { return media_state(&peer_id) == MEDIA_TUNNEL_STATE_CONNECTED; }))
      << peer.process.output;
  EXPECT_EQ(peer_id, PEER_ID);
  EXPECT_EQ(log.count("Peer address for media tunnel 1 changed"), 1);
  // The peer read our id in the hello exchange.
  EXPECT_TRUE(peer.process.wait_for("\"peer_id\": \"engine-client\"")) << peer.process.output;
}

TEST_F(MediaTunnel, TwoResetsWithoutAConnectionLeaveTheTunnelFailedAndStopped) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(bring_up()) << (server ? server->process.output : "");
  media_peer peer({"--role", "server", "--client-port", std::to_string(media_port), "--reset-syns"});
  ASSERT_NE(peer.port, 0) << peer.process.output;
  ASSERT_TRUE(start_media((uint16_t)peer.port, false, false, PEER_ID));
  ASSERT_TRUE(wait_until([] { return media_state() == MEDIA_TUNNEL_STATE_FAILED; })) << peer.process.output;
  EXPECT_FALSE(ptunnel_is_valid(tunnel_engine.media[0].ps));
  peer.process.pump(100);
  size_t resets = 0;
  for (size_t at = 0; (at = peer.process.output.find("\"rst port\"", at)) != std::string::npos; at++) resets++;
  EXPECT_EQ(resets, 2u) << peer.process.output;
  // FAILED stays until a new request; a new start opens it again.
  peer.process.pump(600);
  EXPECT_EQ(media_state(), MEDIA_TUNNEL_STATE_FAILED);
  EXPECT_TRUE(tunnel_is_connected());
}

// Every connection starts the reset count afresh: after connecting, one
// reset only sends the tunnel back to CONNECTING, and it takes a second
// reset with no connection in between to fail it.
TEST_F(MediaTunnel, AResetAfterAConnectionCountsFromThatConnectionOn) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(bring_up()) << (server ? server->process.output : "");
  // Two connections each reset in DATA, then the next SYN reset too.
  media_peer peer({"--role", "server", "--client-port", std::to_string(media_port), "--data-resets", "2",
                   "--reset-syns"});
  ASSERT_NE(peer.port, 0) << peer.process.output;
  ASSERT_TRUE(start_media((uint16_t)peer.port, false, false, PEER_ID));
  std::vector<uint32_t> seen;
  ASSERT_TRUE(wait_until([&] {
    uint32_t state = media_state();
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    return state == MEDIA_TUNNEL_STATE_FAILED;
  })) << peer.process.output;
  peer.process.pump(100);
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = peer.process.output.find(what, at)) != std::string::npos; at++) n++;
    return n;
  };
  EXPECT_EQ(count("\"data reset\""), 2u) << peer.process.output;
  EXPECT_EQ(count("\"rst port\""), 1u) << peer.process.output;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), MEDIA_TUNNEL_STATE_CONNECTED), 2);
  EXPECT_FALSE(ptunnel_is_valid(tunnel_engine.media[0].ps));
  EXPECT_TRUE(tunnel_is_connected());
}

TEST(MediaTunnelRequests, BadIndexOrPeerIsRefusedAndAnIdleStopIsQuiet) {
  log_capture log(DEBUG_LEVEL_TRACE);
  qz_sock_addr peer, none;
  qz_sock_addr_construct_addr4_port(&peer, inet_addr("192.0.2.7"), 5000);
  qz_sock_addr_construct_addr4_port(&none, 0, 0);
  EXPECT_FALSE(tunnel_start_media_tunnel(0, 1, &peer, false, false, nullptr));
  EXPECT_FALSE(tunnel_start_media_tunnel(10, 1, &peer, false, false, nullptr));
  EXPECT_EQ(log.count("Invalid media tunnel index (0)"), 1);
  EXPECT_EQ(log.count("Invalid media tunnel index (10)"), 1);
  EXPECT_FALSE(tunnel_start_media_tunnel(2, 1, &none, false, false, nullptr));
  EXPECT_EQ(log.count("Invalid media tunnel peer address"), 1);
  tunnel_stop_media_tunnel(3);
  EXPECT_EQ(log.count("Media tunnel 3 is already idle"), 1);
  EXPECT_STREQ(tunnel_media_tunnel_state_to_str(3), "CONNECTED");
  EXPECT_STREQ(tunnel_media_tunnel_state_to_str(5), "UNKNOWN");
}

}  // namespace
