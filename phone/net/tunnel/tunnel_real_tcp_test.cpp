// The real-TCP transport's handshake emulation and its writes, with the
// socket calls replaced: what the stream brings and how much a write takes
// are set by each case.
#include "phone/net/tunnel/tunnel_real_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_packet.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait.h"

namespace {

using bytes = std::vector<uint8_t>;

std::deque<bytes> reads;    // one entry per os_recv
std::deque<ssize_t> takes;  // bytes each os_send accepts (-2: would block); all when empty
std::string written;

ssize_t fake_recv(int, void *data, size_t length, int) {
  if (reads.empty()) {
    errno = EAGAIN;
    return -1;
  }
  bytes &r = reads.front();
  size_t n = std::min(length, r.size());
  memcpy(data, r.data(), n);
  r.erase(r.begin(), r.begin() + (long)n);
  if (r.empty()) reads.pop_front();
  return (ssize_t)n;
}
ssize_t fake_send(int, const void *data, size_t length, int) {
  ssize_t n = (ssize_t)length;
  if (!takes.empty()) {
    n = takes.front();
    takes.pop_front();
  }
  if (n == -2) {
    errno = EAGAIN;
    return -1;
  }
  n = std::min(n, (ssize_t)length);
  written.append((const char *)data, (size_t)n);
  return n;
}
int fake_connect(int, const sockaddr *, socklen_t) { return 0; }

// An endpoint packet: a SYN with 8 bytes of options, or a payload.
bytes endpoint_packet(bool syn, size_t payload, uint32_t *seq, uint8_t fill) {
  bytes p(40 + (syn ? 8 : payload), fill);
  memset(p.data(), 0, 40);
  p[0] = 0x45;
  p[9] = 6;
  ptunnel_put32(p.data() + 24, *seq);
  p[32] = syn ? 0x70 : 0x50;
  p[33] = syn ? PTUNNEL_SYN : PTUNNEL_PSH | PTUNNEL_ACK;
  *seq += syn ? 1 : (uint32_t)payload;
  return p;
}

struct RealTcpTest : ::testing::Test {
  internal_test_clock clock;
  uint32_t seq = 5000;
  void SetUp() override {
    os_recv = fake_recv;
    os_send = fake_send;
    os_connect_voip = fake_connect;
    reads.clear();
    takes.clear();
    written.clear();
    tunnel_port_setting ports{1, {443}};
    ASSERT_TRUE(tunnel_real_tcp_open(inet_addr("169.254.1.1"), inet_addr("127.0.0.3"), &ports, nullptr));
    clock.advance(qz_dur_from_secs(10));  // past the back-off the case before may have left
    ASSERT_EQ(tunnel_real_tcp_connect(true), ERROR_SUCCESS);
  }
  void TearDown() override {
    tunnel_real_tcp_close();
    os_recv = qz_recv;
    os_send = qz_send;
    os_connect_voip = qz_connect_voip;
  }
  bool send(bool syn, size_t payload, uint8_t fill = 'x') {
    bytes p = endpoint_packet(syn, payload, &seq, fill);
    return tunnel_real_tcp_send(p.data(), (int)p.size());
  }
  int recv(bytes *out = nullptr, int capacity = 1500) {
    bytes b((size_t)capacity);
    int size = capacity;
    int r = tunnel_real_tcp_recv(b.data(), &size);
    if (out && r > 0) out->assign(b.begin(), b.begin() + r);
    return r;
  }
  // Up to the server's hello being due.
  void to_await_hello() {
    ASSERT_TRUE(send(true, 0));
    ASSERT_EQ(recv(), 48);
    ASSERT_TRUE(send(false, 152));
    ASSERT_EQ(tunnel_real_tcp_state(), REAL_TCP_AWAIT_SERVER_HELLO);
    written.clear();
  }
};

bytes record(uint8_t type, size_t body) {
  bytes r(5 + body, 0xAB);
  r[0] = type;
  r[1] = 3;
  r[2] = 1;
  ptunnel_put16(r.data() + 3, (uint16_t)body);
  return r;
}

bytes server_hello() {
  bytes h = record(0x16, 74), ccs = record(0x14, 1), id = record(0x16, 36);
  h.insert(h.end(), ccs.begin(), ccs.end());
  h.insert(h.end(), id.begin(), id.end());
  return h;  // 126 bytes
}

TEST_F(RealTcpTest, A48ByteSynIsAnsweredByA48ByteSynAck) {
  uint32_t syn_seq = seq;
  ASSERT_TRUE(send(true, 0));
  EXPECT_TRUE(written.empty());  // the SYN never reaches the stream
  EXPECT_EQ(tunnel_real_tcp_state(), REAL_TCP_SYN_CAPTURED);
  bytes p;
  ASSERT_EQ(recv(&p), 48);
  EXPECT_EQ(ptunnel_get16(p.data() + 2), 48);
  EXPECT_EQ(p[33], PTUNNEL_SYN | PTUNNEL_ACK);
  EXPECT_EQ(ptunnel_get32(p.data() + 28), syn_seq + 1);
  EXPECT_EQ(p[32], 0x50);
  EXPECT_EQ(p[40], 'x');  // the SYN's options behind the header
  EXPECT_EQ(tunnel_real_tcp_state(), REAL_TCP_SYN_ACK_DELIVERED);
}

TEST_F(RealTcpTest, AHelloReadAs60And66BytesArrivesAsOnePacketAndALaterRecordAlone) {
  to_await_hello();
  bytes hello = server_hello();
  ASSERT_EQ(hello.size(), 126u);
  reads.emplace_back(hello.begin(), hello.begin() + 60);
  EXPECT_EQ(recv(), 0);
  reads.emplace_back(hello.begin() + 60, hello.end());
  bytes p;
  ASSERT_EQ(recv(&p), 166);
  EXPECT_EQ(p[33], PTUNNEL_ACK | PTUNNEL_PSH);
  EXPECT_EQ(bytes(p.begin() + 40, p.end()), hello);
  reads.push_back(record(0x17, 10));
  EXPECT_EQ(recv(), 55);  // a record before the change-cipher-spec: a packet of its own
  ASSERT_TRUE(send(false, 47));
  EXPECT_EQ(recv(), 40);  // the ACK of the change-cipher-spec
  EXPECT_EQ(tunnel_real_tcp_state(), REAL_TCP_STREAMING);
  reads.push_back(bytes(300, 1));
  EXPECT_EQ(recv(), 340);  // streaming: whatever a read gives
}

TEST_F(RealTcpTest, BytesBehindTheHelloAreDeliveredOnceStreaming) {
  to_await_hello();
  bytes hello = server_hello(), early = record(0x17, 20);
  hello.insert(hello.end(), early.begin(), early.end());
  reads.push_back(hello);
  EXPECT_EQ(recv(), 166);
  ASSERT_TRUE(send(false, 47));
  EXPECT_EQ(recv(), 40);
  EXPECT_NE(tunnel_real_tcp_get_fd(), -1);
  bytes p;
  ASSERT_EQ(recv(&p), 40 + (int)early.size());
  EXPECT_EQ(bytes(p.begin() + 40, p.end()), early);
}

TEST_F(RealTcpTest, APartlyTakenPayloadGoesFirstAndAPacketBehindABlockedRestIsDropped) {
  to_await_hello();
  takes = {100};
  ASSERT_TRUE(send(false, 300, 'a'));
  EXPECT_EQ(written, std::string(100, 'a'));
  takes = {200, 50};  // the rest, then part of the next payload
  ASSERT_TRUE(send(false, 80, 'b'));
  EXPECT_EQ(written, std::string(300, 'a') + std::string(50, 'b'));
  takes = {10};  // only part of the pending 30: the next packet is dropped
  ASSERT_TRUE(send(false, 70, 'c'));
  EXPECT_EQ(written, std::string(300, 'a') + std::string(60, 'b'));
  ASSERT_TRUE(send(false, 20, 'd'));
  EXPECT_EQ(written, std::string(300, 'a') + std::string(80, 'b') + std::string(20, 'd'));
}

TEST_F(RealTcpTest, ARepeatedLastSegmentIsNotWrittenAgain) {
  to_await_hello();
  ASSERT_TRUE(send(false, 30, 'a'));
  seq -= 30;
  ASSERT_TRUE(send(false, 30, 'a'));
  EXPECT_EQ(written.size(), 30u);
}

TEST_F(RealTcpTest, BlockedSendsAreReportedOnceAndCountedUntilTheSocketTakesAgain) {
  to_await_hello();
  log_capture log;
  takes = {-2, -2, -2};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(send(false, 10));
    clock.advance(qz_dur_from_ms(300));
  }
  EXPECT_EQ(log.count("os_send would block: dropping packets."), 1);
  ASSERT_TRUE(send(false, 10));
  EXPECT_TRUE(log.has("os_send no longer blocking; 2 dropped packets in"));
}

TEST_F(RealTcpTest, ABrokenAttemptDelaysTheNextConnectAndAClosedStreamDoesNot) {
  ASSERT_TRUE(send(true, 0));
  tunnel_real_tcp_close();
  ASSERT_TRUE(tunnel_real_tcp_reset());
  qz_time next = tunnel_real_tcp_next_send_time();
  EXPECT_GE(next - clock.now, qz_dur_from_ms(2000));
  EXPECT_LT(next - clock.now, qz_dur_from_ms(3000));
  EXPECT_EQ(tunnel_real_tcp_connect(true), ERROR_TRY_AGAIN);
  clock.advance(qz_dur_from_ms(3000));
  EXPECT_EQ(tunnel_real_tcp_connect(true), ERROR_SUCCESS);
  // Through to streaming; closing there asks for no back-off.
  ASSERT_TRUE(send(true, 0));
  ASSERT_EQ(recv(), 48);
  ASSERT_TRUE(send(false, 152));
  reads.push_back(server_hello());
  ASSERT_EQ(recv(), 166);
  ASSERT_TRUE(send(false, 47));
  ASSERT_EQ(recv(), 40);
  tunnel_real_tcp_close();
  ASSERT_TRUE(tunnel_real_tcp_reset());
  EXPECT_EQ(tunnel_real_tcp_next_send_time(), clock.now);
}

// Runs of packets written at once to a real loopback stream whose reader
// stops: the socket fills part-way through a run.
struct RealTcpRunTest : ::testing::Test {
  internal_test_clock clock;
  int listener = -1, server = -1;
  uint32_t seq = 9000;
  std::vector<bytes> made;  // every packet handed over, by number

  void SetUp() override {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // the accepted end's window stays small
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, (sockaddr *)&a, &len);
    tunnel_port_setting ports{1, {ntohs(a.sin_port)}};
    ASSERT_TRUE(tunnel_real_tcp_open(inet_addr("169.254.1.1"), inet_addr("127.0.0.1"), &ports, nullptr));
    clock.advance(qz_dur_from_secs(10));
    ASSERT_TRUE(wait_until([] { return tunnel_real_tcp_connect(true) == ERROR_SUCCESS; }));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // The SYN is kept and answered by the transport itself.
    tunnel_outer syn = packet(true, 0);
    ASSERT_EQ(tunnel_real_tcp_send_many(&syn, 1), 1);
    uint8_t answer[1500];
    int size = sizeof answer;
    ASSERT_EQ(tunnel_real_tcp_recv(answer, &size), 48);
  }
  void TearDown() override {
    tunnel_real_tcp_close();
    if (server >= 0) close(server);
    close(listener);
  }
  // Packet number k carries its number and then k's low byte.
  tunnel_outer packet(bool syn, size_t payload) {
    bytes p = endpoint_packet(syn, payload, &seq, (uint8_t)made.size());
    if (!syn) ptunnel_put32(p.data() + 40, (uint32_t)made.size());
    made.push_back(p);
    return tunnel_outer{made.back().data(), (int)made.back().size()};
  }
  int send_run(int n, size_t payload) {
    std::vector<tunnel_outer> run;
    for (int i = 0; i < n; i++) run.push_back(packet(false, payload + (size_t)i * 7));
    return tunnel_real_tcp_send_many(run.data(), n);
  }
  // Whether the stream would take a third of its buffer.
  bool writable() {
    pollfd p{tunnel_real_tcp_get_fd(), POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Reads until the payload of the last packet made has arrived.
  bool read_to_last(std::string *stream) {
    const bytes &last = made.back();
    std::string tail((const char *)last.data() + 40, last.size() - 40);
    return wait_until([&] {
      char b[65536];
      ssize_t r;
      while ((r = recv(server, b, sizeof b, MSG_DONTWAIT)) > 0) stream->append(b, (size_t)r);
      return stream->size() >= tail.size() && stream->compare(stream->size() - tail.size(), tail.size(), tail) == 0;
    });
  }
};

TEST_F(RealTcpRunTest, AFullStreamCutsARunWhereItFillsAndEveryPayloadArrivesWholeInOrder) {
  log_capture log;
  // Until a run meets the full stream; its packets from there are dropped,
  // the one the stream filled in keeps its rest, and a further run is
  // dropped whole.
  for (int runs = 0; !log.has("os_send would block: dropping packets") && runs < 5000; runs++)
    ASSERT_EQ(send_run(8, 1200), 8);
  ASSERT_TRUE(log.has("os_send would block: dropping packets")) << "the stream never filled";
  ASSERT_EQ(send_run(8, 1200), 8);
  std::string stream;
  // The reader takes all; what was cut short goes first, then a new run.
  ASSERT_TRUE(wait_until([&] {
    char b[65536];
    ssize_t r;
    while ((r = recv(server, b, sizeof b, MSG_DONTWAIT)) > 0) stream.append(b, (size_t)r);
    return writable() && r < 0;
  }));
  ASSERT_EQ(send_run(8, 100), 8);
  ASSERT_TRUE(read_to_last(&stream));
  // The stream splits into whole payloads of rising numbers.
  size_t at = 0;
  uint32_t previous = 0;
  bool gap = false;
  while (at < stream.size()) {
    ASSERT_GE(stream.size() - at, 4u);
    uint32_t k = ptunnel_get32((const uint8_t *)stream.data() + at);
    ASSERT_LT(k, made.size()) << "torn at byte " << at;
    ASSERT_GT(k, previous) << "out of order at byte " << at;
    gap = gap || k != previous + 1;
    const bytes &p = made[k];
    ASSERT_LE(p.size() - 40, stream.size() - at);
    ASSERT_EQ(stream.compare(at, p.size() - 40, (const char *)p.data() + 40, p.size() - 40), 0) << "packet " << k;
    at += p.size() - 40;
    previous = k;
  }
  EXPECT_TRUE(gap) << "no packet met the full stream";
  EXPECT_EQ(previous, made.size() - 1);
}

}  // namespace
