// The UDP transport against plain loopback sockets standing for the
// server's ports, on a test clock for the probe times.
#include "phone/net/tunnel/tunnel_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_packet.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

// A loopback UDP socket standing for one server port. It owns its descriptor and closes it on
// destruction, so the tests pass it round by pointer.
struct udp_port {
  int fd;
  uint16_t port;
  explicit udp_port(const char *address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    // The port in the address is still 0, so the kernel picks a free one, and getsockname below is
    // the way to learn which.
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
    // A probe is exactly 9 bytes. A datagram of another length makes this return false instead of
    // being echoed as an answer.
    return n == 9 && sendto(fd, b, 9, 0, (sockaddr *)&from, len) == 9;
  }
  void send_to_transport(const void *data, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port is asked for on each call because it belongs to the transport's present socket,
    // which a new open or a SOCKS5 association can replace.
    to.sin_port = htons(tunnel_udp_get_src_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data, size, 0, (sockaddr *)&to, sizeof to);
  }
};

// Waits up to a second for input on whichever descriptor the transport uses now. Tests call it
// before a non-blocking read, so that a datagram still on its way isn't taken for none.
bool readable() {
  pollfd p{tunnel_udp_get_fd(), POLLIN, 0};
  return poll(&p, 1, 1000) > 0;
}

// The transport is driven through free functions and keeps its state between calls, so TearDown
// closes it to give the next test a fresh start. The order of the ports given to open is their
// order of preference.
struct UdpTest : ::testing::Test {
  internal_test_clock clock;
  void TearDown() override { tunnel_udp_close(); }
  void open(std::vector<uint16_t> ports) {
    tunnel_port_setting s{(int32_t)ports.size(), {}};
    for (size_t i = 0; i < ports.size(); i++) s.ports[i] = ports[i];
    proxy_settings none{};
    ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &s, &none));
  }
  // Moves the test clock forward to the next send time, never back, then makes the timer call.
  // Each call therefore stands for one due probe and no test waits in real time.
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
  // The answer from c is noted and c becomes the destination port, but a and b rank higher and
  // still have probes left, so the connection isn't settled yet.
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
  // No port ranks above a, so its answer ends the probing at once: b has not been probed and no
  // further timer call is needed.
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
  // Two ports with three probes each give six calls that return ERROR_TRY_AGAIN; the seventh finds
  // nothing left to try and reports the failure.
  EXPECT_EQ(probes, 6);
  EXPECT_TRUE(log.has("UDP tunnel connection not possible"));
  // The flag is set after a failed probing too, so it can't tell success from failure; that comes
  // from the value tunnel_udp_connect returned.
  EXPECT_TRUE(tunnel_udp_is_connected());
}

TEST_F(UdpTest, StrayDatagramsAreDroppedWithoutAnError) {
  // The first address is what the transport writes as the destination of the packets it builds.
  // One that differs from the loopback address really used shows that it comes from this argument.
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
    // The size goes in as the room in the buffer and comes back as the packet's length, so it must
    // be set again before each read.
    int size = sizeof buffer;
    EXPECT_EQ(tunnel_udp_recv(buffer, &size), c.expected) << c.size;
    if (c.expected <= 0) continue;
    EXPECT_EQ(size, c.expected);
    // The offsets are those of an IPv4 header without options: total length at 2, source address
    // at 12, destination at 16. The UDP ports follow at 20 and 22.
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
    // TCP may deliver one message in pieces, so reading goes on until all n bytes are in; replying
    // earlier would leave the rest to be counted as part of the next message.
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
  // During the handshake the transport's descriptor is the TCP connection to the proxy. It is kept
  // here to wait on, and to show later that the transport has moved to another one.
  const int control = tunnel_udp_get_fd();
  auto wait_for = [&](short events) {
    pollfd w{control, events, 0};
    return poll(&w, 1, 2000) == 1;
  };
  ASSERT_TRUE(wait_for(POLLOUT));
  EXPECT_EQ(tunnel_udp_connect(true), ERROR_TRY_AGAIN);  // the method offer goes out
  // The offer is 3 bytes: version, a count of one, and one method. The reply picks method 0, no
  // authentication.
  ASSERT_TRUE(proxy.answer(3, {5, 0}));
  ASSERT_TRUE(wait_for(POLLIN));
  EXPECT_EQ(tunnel_udp_connect(true), ERROR_TRY_AGAIN);  // the association request goes out
  // The reply grants the association and names the relay as an IPv4 address and a port, high byte
  // first: port 0x1234 goes out as 0x12, 0x34.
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
    // The 10-byte SOCKS5 header is taken off and 28 bytes of IPv4 and UDP headers are put before
    // "hi", which makes 30.
    ASSERT_EQ(got, 30);
    EXPECT_EQ(ptunnel_get16(buffer + 20), server.port) << "the sender named in the header";
    EXPECT_EQ(memcmp(buffer + 28, "hi", 2), 0);
  }
}

// A datagram of the packet numbered k for a port: IPv4 and UDP headers,
// then k.
std::vector<uint8_t> datagram_for(uint16_t port, uint8_t k) {
  // The payload is 1 + k % 50 bytes, each holding k, so both length and content identify a packet:
  // k = 36 gives 37 bytes of payload and 65 in all. The header's length fields stay 0; the length
  // travels in tunnel_outer's size.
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
  // Packets 38 and 39 behind this one go to a and b respectively, so each port would show a
  // datagram sent past the refusal.
  made[37].resize(20);  // no room for its UDP header
  std::vector<tunnel_outer> run;
  // Each entry points into made, so made must outlive the run and its packets must not be resized
  // from here on.
  for (auto &p : made) run.push_back(tunnel_outer{p.data(), (int)p.size()});
  // The result counts the packets sent before the refused one: 0 to 36, which is 37.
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

// Python's sockets on two ports, as the far end of the transport.
struct python_peer {
  test_process process{{"python3", QZ_SOURCE_DIR "/tests/support/udp_peer.py"}};
  uint16_t port[2] = {};
  // An offset into process.output, which keeps growing and is never trimmed. Lines before it have
  // been handed out already.
  size_t read = 0;  // how much of its output was taken
  bool start() {
    if (!process.wait_for("\n")) return false;
    std::istringstream words(process.output);
    std::string word;
    words >> word >> port[0] >> port[1];
    read = process.output.find('\n') + 1;
    return word == "ports";
  }
  // Its next n lines, without their newlines; fewer at the deadline.
  std::vector<std::string> lines(size_t n) {
    std::vector<std::string> got;
    wait_until([&] {
      process.pump(10);
      size_t end;
      // A line whose newline hasn't arrived is left alone and found whole after a later pump.
      // Lines beyond n stay for the next call.
      while (got.size() < n && (end = process.output.find('\n', read)) != std::string::npos) {
        got.push_back(process.output.substr(read, end - read));
        read = end + 1;
      }
      return got.size() == n;
    }, std::chrono::seconds(10));
    return got;
  }
};

// sendmmsg as the kernel would do it, counting the messages that ask for
// segmentation, and refusing them with `refuse` when it is set.
int segmented_messages, refuse;
int watching_sendmmsg(int fd, mmsghdr *messages, unsigned count, int flags) {
  for (unsigned i = 0; i < count; i++) {
    const msghdr &h = messages[i].msg_hdr;
    const cmsghdr *c = h.msg_controllen ? CMSG_FIRSTHDR(&h) : nullptr;
    if (!c || c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
    // A refused message ends the call; one after others is tried in the next.
    if (refuse && i > 0) return qz_sendmmsg(fd, messages, i, flags);
    segmented_messages++;
    if (!refuse) continue;
    errno = refuse;
    return -1;
  }
  return qz_sendmmsg(fd, messages, count, flags);
}

struct UdpRunTest : UdpTest {
  python_peer peer;
  void SetUp() override {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), size = 0;
    socklen_t length = sizeof size;
    bool segmenting = getsockopt(probe, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
    // Saved before close, which may change errno, so that the skip message gives the real reason.
    int error = errno;
    close(probe);
    if (!segmenting) GTEST_SKIP() << "no UDP segmentation in this kernel: " << strerror(error);
    ASSERT_TRUE(peer.start());
    // Local-media mode needs no probing, and each packet goes to the port in its own header, so
    // one run can address both of the peer's sockets.
    ASSERT_TRUE(tunnel_udp_open(inet_addr("127.0.0.1"), 0xffffffffu, nullptr, nullptr));
    segmented_messages = refuse = 0;
    os_sendmmsg = watching_sendmmsg;
  }
  void TearDown() override {
    // The hook is global, so it must be put back or later tests would go on sending through the
    // counting function.
    os_sendmmsg = qz_sendmmsg;
    UdpTest::TearDown();
  }
  // Sends the run (to the peer's socket 0 or 1, a payload length each) and
  // checks that the peer got each datagram whole, in order on each socket.
  void send_run(const std::vector<std::pair<int, size_t>> &run) {
    std::vector<std::vector<uint8_t>> made;
    std::vector<tunnel_outer> outer;
    for (size_t k = 0; k < run.size(); k++) {
      made.push_back(datagram_for(peer.port[run[k].first], (uint8_t)k));
      // Sets the payload to the wanted length, filling any added bytes with k. A length of 0
      // leaves only the headers.
      made.back().resize(28 + run[k].second, (uint8_t)k);
    }
    for (auto &m : made) outer.push_back(tunnel_outer{m.data(), (int)m.size()});
    ASSERT_EQ(tunnel_udp_send_many(outer.data(), (int)outer.size()), (int)outer.size());
    std::vector<std::string> expected[2], got[2];
    for (size_t k = 0; k < run.size(); k++)
      expected[run[k].first].push_back(std::to_string(run[k].second) + " " +
                                       (run[k].second ? std::to_string(k) : "-1"));
    for (const std::string &line : peer.lines(run.size())) {
      // The digit at index 4 names the peer's socket and the text from index 6 is the report. The
      // two sockets are compared apart, since no order holds between them.
      int socket = line[4] - '0';
      got[socket].push_back(line.substr(6));
    }
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
  }
};

TEST_F(UdpRunTest, RunsOfEqualDatagramsLeaveSegmentedAndArriveAsTheSameDatagramsInOrder) {
  const struct {
    const char *name;
    std::vector<std::pair<int, size_t>> run;
    // How many messages should ask for segmentation. A run is two or more datagrams of one size to
    // one port, and a shorter last one may join it: 1000, 1000, 1000, 300 is one message and the
    // next three 1000s are a second.
    int segmented;
  } cases[] = {
      {"eight equal", std::vector<std::pair<int, size_t>>(8, {0, 1000}), 1},
      {"a shorter one ends a run",
       {{0, 1000}, {0, 1000}, {0, 1000}, {0, 300}, {0, 1000}, {0, 1000}, {0, 1000}}, 2},
      {"a longer one starts a run", {{0, 500}, {0, 500}, {0, 900}, {0, 900}}, 2},
      {"ports taking turns", {{0, 700}, {1, 700}, {0, 700}, {1, 700}}, 0},
      {"a run to each port", {{0, 1472}, {0, 1472}, {1, 1472}, {1, 1472}, {1, 20}}, 2},
      {"empty datagrams", {{0, 0}, {0, 0}, {0, 0}}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    segmented_messages = 0;
    send_run(c.run);
    EXPECT_EQ(segmented_messages, c.segmented);
  }
}

TEST_F(UdpRunTest, ARefusedSegmentationSendsEachDatagramAndOnlyAPermanentRefusalStopsTrying) {
  const struct {
    int error;
    bool tries_again;
  } cases[] = {{EIO, false}, {EINVAL, false}, {ENOPROTOOPT, false}, {EAGAIN, true}, {ENOBUFS, true}};
  // A plain datagram to the other port comes first, so the refused message isn't at the head of
  // the run. The three of 800 and the one of 10 form the only segmented message.
  const std::vector<std::pair<int, size_t>> run = {{1, 100}, {0, 800}, {0, 800}, {0, 800}, {0, 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    // A permanent refusal is remembered between sends. The reset clears it, so each case starts
    // with a transport that tries segmentation again.
    ASSERT_TRUE(tunnel_udp_reset());
    refuse = c.error;
    segmented_messages = 0;
    send_run(run);
    EXPECT_EQ(segmented_messages, 1);
    send_run(run);
    // The count runs over both sends. After a permanent refusal the second send doesn't ask for
    // segmentation, so it stays 1; after a passing shortage it asks again, making 2.
    EXPECT_EQ(segmented_messages, c.tries_again ? 2 : 1);
  }
}

TEST_F(UdpRunTest, DatagramsWaitingAreReadInOneCallEachAsItsOwnPacket) {
  const int port = tunnel_udp_get_src_port();
  peer.process.send("send " + std::to_string(port) + " 1472 0 5 1472 1472\n");
  // Waiting for the peer's word that it has sent means all five datagrams are queued before the
  // first read, so the counts of 3 and then 2 don't depend on timing.
  ASSERT_EQ(peer.lines(1), std::vector<std::string>{"sent"});
  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(1500));
  std::vector<tunnel_outer> room;
  for (auto &b : buffers) room.push_back(tunnel_outer{b.data(), (int)b.size()});
  ASSERT_EQ(tunnel_udp_recv_many(room.data(), 3), 3) << "no more than there is room for";
  ASSERT_EQ(tunnel_udp_recv_many(room.data() + 3, 5), 2);
  // The dropped empty datagram still uses up an entry and counts in the result, so packet i stays
  // in room[i] and the first read returns 3 with only two packets in it.
  const int sizes[] = {1472 + 28, 0, 5 + 28, 1472 + 28, 1472 + 28};
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(room[i].size, sizes[i]) << "an empty datagram is dropped";
    if (!sizes[i]) continue;
    EXPECT_EQ(ptunnel_get16(room[i].data + 2), sizes[i]);
    EXPECT_EQ(ptunnel_get16(room[i].data + 20), peer.port[0]);
    EXPECT_EQ(ptunnel_get16(room[i].data + 22), port);
    // The peer fills each datagram with its index, so checking the first and last payload bytes
    // shows that neighbours didn't run into each other.
    EXPECT_EQ(room[i].data[28], i);
    EXPECT_EQ(room[i].data[room[i].size - 1], i);
  }
  // A read overwrites size with the packet's length, so an entry must be given its room again
  // before it is reused.
  room[0].size = 1500;
  EXPECT_EQ(tunnel_udp_recv_many(room.data(), 1), 0) << "nothing waits";
  tunnel_udp_close();
  EXPECT_EQ(tunnel_udp_recv_many(room.data(), 1), -1);
}

}  // namespace
