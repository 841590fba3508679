// The UDP transport against plain loopback sockets standing for the
// server's ports, on a test clock for the probe times.
#include "phone/net/tunnel/tunnel_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/tunnel/ptunnel_packet.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

struct udp_port {
  int fd;
  uint16_t port;
  explicit udp_port(const char *address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~udp_port() { close(fd); }
  // Echoes a waiting probe back to its sender; false when none came.
  bool echo_probe() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    uint8_t b[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, b, sizeof b, 0, (sockaddr *)&from, &len);
    return n == 9 && sendto(fd, b, 9, 0, (sockaddr *)&from, len) == 9;
  }
  void send_to_transport(const void *data, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(tunnel_udp_get_src_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data, size, 0, (sockaddr *)&to, sizeof to);
  }
};

bool readable() {
  pollfd p{tunnel_udp_get_fd(), POLLIN, 0};
  return poll(&p, 1, 1000) > 0;
}

struct UdpTest : ::testing::Test {
  internal_test_clock clock;
  void TearDown() override { tunnel_udp_close(); }
  void open(std::vector<uint16_t> ports) {
    tunnel_port_setting s{(int32_t)ports.size(), {}};
    for (size_t i = 0; i < ports.size(); i++) s.ports[i] = ports[i];
    proxy_settings none{};
    ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &s, &none));
  }
  error_code probe() {
    clock.now = std::max(clock.now, tunnel_udp_next_send_time());
    return tunnel_udp_connect(true);
  }
};

TEST_F(UdpTest, LocalMediaModeIsConnectedAtOnceOnItsOwnSocket) {
  ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), 0xffffffffu, nullptr, nullptr));
  EXPECT_TRUE(tunnel_udp_is_connected());
  EXPECT_GE(tunnel_udp_get_fd(), 0);
  EXPECT_NE(tunnel_udp_get_src_port(), 0);
  EXPECT_EQ(tunnel_udp_available_rx_bytes(), 0);
}

TEST_F(UdpTest, OnlyTheLastPortAnswersAndThreePassesChooseIt) {
  udp_port a, b, c;
  open({a.port, b.port, c.port});
  EXPECT_EQ(probe(), ERROR_TRY_AGAIN);  // a
  EXPECT_EQ(probe(), ERROR_TRY_AGAIN);  // b
  EXPECT_EQ(probe(), ERROR_TRY_AGAIN);  // c
  ASSERT_TRUE(c.echo_probe());
  ASSERT_TRUE(readable());
  EXPECT_EQ(tunnel_udp_connect(false), ERROR_TRY_AGAIN);
  EXPECT_EQ(tunnel_udp_get_dst_port(), c.port);
  int probes = 0;
  error_code r;
  while ((r = probe()) == ERROR_TRY_AGAIN && probes < 20) probes++;
  EXPECT_EQ(r, ERROR_SUCCESS);
  EXPECT_EQ(probes, 5);  // b, then a and b twice: the passes end at c
  EXPECT_TRUE(tunnel_udp_is_connected());
  EXPECT_EQ(tunnel_udp_get_dst_port(), c.port);
}

TEST_F(UdpTest, TheMostPreferredPortAnsweringConnectsAtOnce) {
  udp_port a, b;
  open({a.port, b.port});
  EXPECT_EQ(probe(), ERROR_TRY_AGAIN);
  ASSERT_TRUE(a.echo_probe());
  ASSERT_TRUE(readable());
  EXPECT_EQ(tunnel_udp_connect(false), ERROR_SUCCESS);
  EXPECT_EQ(tunnel_udp_get_dst_port(), a.port);
}

TEST_F(UdpTest, NoAnswerFailsAfterThreeProbesAPort) {
  udp_port a, b;
  open({a.port, b.port});
  log_capture log;
  int probes = 0;
  error_code r;
  while ((r = probe()) == ERROR_TRY_AGAIN && probes < 20) probes++;
  EXPECT_EQ(r, ERROR_UNKNOWN);
  EXPECT_EQ(probes, 6);
  EXPECT_TRUE(log.has("UDP tunnel connection not possible"));
  EXPECT_TRUE(tunnel_udp_is_connected());
}

TEST_F(UdpTest, StrayDatagramsAreDroppedWithoutAnError) {
  ASSERT_TRUE(tunnel_udp_open(inet_addr("169.254.7.7"), 0xffffffffu, nullptr, nullptr));
  udp_port other("127.0.0.3");
  uint8_t buffer[1500];
  log_capture log;
  struct {
    size_t size;
    int expected;
  } cases[] = {{0, 0}, {1, 29}, {100, 128}};
  for (auto c : cases) {
    std::vector<uint8_t> d(c.size, 0x5a);
    other.send_to_transport(d.data(), d.size());
    ASSERT_TRUE(readable());
    int size = sizeof buffer;
    EXPECT_EQ(tunnel_udp_recv(buffer, &size), c.expected) << c.size;
    if (c.expected <= 0) continue;
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(ptunnel_get16(buffer + 2), c.expected);
    uint32_t src, dst;
    memcpy(&src, buffer + 12, 4);
    memcpy(&dst, buffer + 16, 4);
    EXPECT_EQ(src, inet_addr("127.0.0.3"));
    EXPECT_EQ(dst, inet_addr("169.254.7.7"));
    EXPECT_EQ(ptunnel_get16(buffer + 20), other.port);
    EXPECT_EQ(ptunnel_get16(buffer + 22), tunnel_udp_get_src_port());
  }
  EXPECT_TRUE(log.has("Dropped datagram (size=0"));
}

// A SOCKS5 proxy on loopback that grants one UDP association with the given
// relay port, answering the transport's messages as they come.
struct socks5_stub {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), conn = -1;
  uint16_t port = 0;
  socks5_stub() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, (sockaddr *)&a, sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~socks5_stub() {
    if (conn >= 0) close(conn);
    close(listener);
  }
  // Reads n bytes of a message and writes the reply; false on a time-out.
  bool answer(size_t n, const std::vector<uint8_t> &reply) {
    if (conn < 0) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      conn = accept(listener, nullptr, nullptr);
    }
    uint8_t b[64];
    for (size_t got = 0; got < n;) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      ssize_t r = recv(conn, b + got, n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return send(conn, reply.data(), reply.size(), 0) == (ssize_t)reply.size();
  }
};

TEST_F(UdpTest, Socks5DatagramsCountOnlyFromTheRelay) {
  socks5_stub proxy;
  udp_port relay, stranger, server;
  tunnel_port_setting s{1, {server.port}};
  proxy_settings p{};
  p.type = PROXY_TYPE_SOCKS;
  qz_sock_addr_construct_addr4_port(&p.address, inet_addr("127.0.0.1"), proxy.port);
  ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &s, &p));
  const int control = tunnel_udp_get_fd();
  auto wait_for = [&](short events) {
    pollfd w{control, events, 0};
    return poll(&w, 1, 2000) == 1;
  };
  ASSERT_TRUE(wait_for(POLLOUT));
  EXPECT_EQ(tunnel_udp_connect(true), ERROR_TRY_AGAIN);  // the method offer goes out
  ASSERT_TRUE(proxy.answer(3, {5, 0}));
  ASSERT_TRUE(wait_for(POLLIN));
  EXPECT_EQ(tunnel_udp_connect(true), ERROR_TRY_AGAIN);  // the association request goes out
  ASSERT_TRUE(proxy.answer(10, {5, 0, 0, 1, 127, 0, 0, 1, (uint8_t)(relay.port >> 8), (uint8_t)relay.port}));
  ASSERT_TRUE(wait_for(POLLIN));
  EXPECT_EQ(tunnel_udp_connect(true), ERROR_TRY_AGAIN);
  ASSERT_NE(tunnel_udp_get_fd(), control) << "associated: the transport waits on its UDP socket";
  log_capture log;
  // A datagram from the server through the relay, and the same bytes from a stranger.
  std::vector<uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, (uint8_t)(server.port >> 8), (uint8_t)server.port, 'h', 'i'};
  uint8_t buffer[1500];
  for (udp_port *from : {&stranger, &relay}) {
    from->send_to_transport(d.data(), d.size());
    ASSERT_TRUE(readable());
    int size = sizeof buffer;
    int got = tunnel_udp_recv(buffer, &size);
    if (from == &stranger) {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(log.has("Dropped datagram from outside the SOCKS5 relay"));
      continue;
    }
    ASSERT_EQ(got, 30);
    EXPECT_EQ(ptunnel_get16(buffer + 20), server.port) << "the sender named in the header";
    EXPECT_EQ(memcmp(buffer + 28, "hi", 2), 0);
  }
}

// A datagram of the packet numbered k for a port: IPv4 and UDP headers,
// then k.
std::vector<uint8_t> datagram_for(uint16_t port, uint8_t k) {
  std::vector<uint8_t> p(28 + 1 + k % 50, k);
  memset(p.data(), 0, 28);
  p[0] = 0x45;
  uint32_t to = htonl(INADDR_LOOPBACK);
  memcpy(p.data() + 16, &to, 4);
  ptunnel_put16(p.data() + 22, port);
  return p;
}

TEST_F(UdpTest, ARunOfDatagramsReachesEachPortInOrderAndStopsAtOneASingleSendRefuses) {
  ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), 0xffffffffu, nullptr, nullptr));
  udp_port a, b;
  std::vector<std::vector<uint8_t>> made;
  for (uint8_t k = 0; k < 40; k++) made.push_back(datagram_for(k % 3 ? a.port : b.port, k));
  made[37].resize(20);  // no room for its UDP header
  std::vector<tunnel_outer> run;
  for (auto &p : made) run.push_back(tunnel_outer{p.data(), (int)p.size()});
  EXPECT_EQ(tunnel_udp_send_many(run.data(), 40), 37);
  for (udp_port *port : {&a, &b}) {
    for (uint8_t k = 0; k < 37; k++) {
      if ((k % 3 ? &a : &b) != port) continue;
      pollfd p{port->fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << (int)k;
      uint8_t got[128];
      ssize_t n = recv(port->fd, got, sizeof got, 0);
      ASSERT_EQ(n, (ssize_t)made[k].size() - 28) << (int)k;
      EXPECT_EQ(got[0], k);
    }
    pollfd p{port->fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a datagram behind the refused one left";
  }
}

}  // namespace
