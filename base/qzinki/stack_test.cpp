// The stack's core with UDP and ICMP sockets, packets built by hand and
// the output callback recording what leaves.
#include "base/qzinki/stack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qzinki/ip_checksum.h"

namespace {

// Exercises the packet stack from outside: helpers build IPv4 packets byte by byte, a fixture
// feeds them in as if they came from the tunnel, and a recorder keeps what the stack sends and
// which socket events it raises. Tests check routes, socket lookup, port choice, back-pressure,
// ICMP answers, timers and tunnel separation by comparing error codes, recorded bytes and events.
// Sockets made through the fixture share one recorder, so tests clear its lists between steps.
// Tests that depend on timers or deferred flushes need a loop, which the test thread steps itself
// except in the three-thread test.
uint32_t ip4(const char *t) {
  // Zeroed first, so text that does not parse yields 0.0.0.0. The result is in network order, as
  // the interface and route calls expect.
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

struct recorder {
  std::vector<std::vector<uint8_t>> out;
  std::vector<int> events;
};

// The output callback owns the packet it is handed: the bytes from data to tail are copied first,
// then the buffer is freed.
void record_output(void *user, qzink_stack *, pktbuf *p) {
  static_cast<recorder *>(user)->out.emplace_back(p->data, p->tail);
  qzink_stack_default_packet_free(nullptr, p);
}

void record_event(qzink_sock *, qzink_activity_event e, void *arg) { static_cast<recorder *>(arg)->events.push_back(e); }

struct fixture {
  recorder rec;
  qzloop *loop = nullptr;
  qzink_stack *stack = nullptr;
  uint32_t lo = 0, tun = 0;

  explicit fixture(bool with_loop = false) {
    // The loop must exist before the stack is created, because its pointer goes in through the
    // parameters. Without one it stays null, and run() must not be called.
    if (with_loop) qzloop_create(&loop);
    qzink_stack_params p{};
    p.output = record_output;
    p.user = &rec;
    p.loop = loop;
    EXPECT_EQ(qzink_stack_create(&p, &stack), ERROR_SUCCESS);
    qzink_stack_interface_create(stack, &lo);
    qzink_stack_interface_set_addr_ipv4(stack, lo, ip4("127.0.0.1"), ip4("255.0.0.0"), false);
    qzink_stack_interface_create(stack, &tun);
    qzink_stack_interface_set_addr_ipv4(stack, tun, ip4("169.254.192.192"), ip4("255.255.255.252"), true);
  }
  ~fixture() {
    // Steps the loop a little longer so that work still pending there can finish while the stack
    // exists. The stack goes before the loop it holds a pointer to.
    if (loop) run(20);
    qzink_stack_destroy(stack);
    if (loop) qzloop_destroy(loop);
  }
  void run(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) qzloop_step(loop, 2);
  }
  // Creates a socket and checks the result against expect. On an expected failure the returned
  // pointer is null, as long as the create call leaves its output alone.
  qzink_sock *sock(uint32_t kind, const char *local, uint16_t lport, const char *remote, uint16_t rport,
                   uint32_t flags = 0, error_code expect = ERROR_SUCCESS) {
    qzink_sock_params p{};
    p.kind = kind;
    p.flags = flags;
    // A null local or remote leaves that address zeroed; for a local one this asks the stack to
    // choose address and port itself.
    if (local) qz_sock_addr_construct_addr4_port(&p.local, ip4(local), lport);
    if (remote) qz_sock_addr_construct_addr4_port(&p.remote, ip4(remote), rport);
    qzink_sock *s = nullptr;
    EXPECT_EQ(qzink_sock_create(stack, &p, &s), expect);
    // Installed only after creation, so events raised while the socket is being created are not
    // recorded.
    if (s) qzink_sock_set_activity_callback(s, record_event, &rec);
    return s;
  }
  // An IPv4 packet from the tunnel's far side.
  error_code receive(std::vector<uint8_t> packet) {
    pktbuf *p = qzink_stack_default_packet_alloc(nullptr, packet.size());
    memcpy(pktbuf_put(p, packet.size()), packet.data(), packet.size());
    error_code err = qzink_stack_packet_recv_ipv4(stack, p);
    // On success the packet belongs to the stack; on an error it stays with the caller, who must
    // free it here.
    if (err) qzink_stack_default_packet_free(nullptr, p);
    return err;
  }
};

std::vector<uint8_t> udp_packet(const char *src, uint16_t sport, const char *dst, uint16_t dport, size_t payload) {
  // 28 is 20 bytes of IPv4 header plus 8 of UDP header. The 0x5a filler remains as the payload.
  std::vector<uint8_t> p(28 + payload, 0x5a);
  qzink_put16(&p[20], sport);
  qzink_put16(&p[22], dport);
  qzink_put16(&p[24], static_cast<uint16_t>(8 + payload));
  // A zero UDP checksum over IPv4 means the sender computed none. It has to be cleared explicitly
  // because the vector was filled with 0x5a.
  p[26] = p[27] = 0;
  qzink_write_ipv4_header(p.data(), 0, static_cast<uint16_t>(p.size()), 1, 17, ip4(src), ip4(dst));
  return p;
}

std::vector<uint8_t> ping_packet(const char *src, const char *dst, uint16_t id, bool good_checksum = true) {
  std::vector<uint8_t> p(28 + 16, 0x11);
  // ICMP type 8 with code 0 is an echo request.
  p[20] = 8;
  p[21] = 0;
  // The checksum field must be zero while the sum is taken, or the filler bytes would be counted
  // in it.
  p[22] = p[23] = 0;
  qzink_put16(&p[24], id);
  qzink_put16(&p[26], 1);
  // Covers the 24 ICMP bytes: 8 of header and 16 of payload. With good_checksum false, flipping
  // the lowest bit makes the value wrong by exactly one bit.
  qzink_put16(&p[22], static_cast<uint16_t>(qzink_fold(qzink_sum(&p[20], 24, 0)) ^ (good_checksum ? 0 : 1)));
  qzink_write_ipv4_header(p.data(), 0, static_cast<uint16_t>(p.size()), 1, 1, ip4(src), ip4(dst));
  return p;
}

// A bare SYN without options or payload: 20 bytes of IPv4 header and 20 of TCP.
std::vector<uint8_t> tcp_syn(const char *src, uint16_t sport, const char *dst, uint16_t dport) {
  std::vector<uint8_t> p(40, 0);
  uint8_t *t = &p[20];
  qzink_put16(t, sport);
  qzink_put16(t + 2, dport);
  qzink_put32(t + 4, 777);
  // The upper four bits hold the header length in 32-bit words: 5 words are 20 bytes, so the byte
  // is 0x50. The next byte, 2, is the SYN flag alone.
  t[12] = 5 << 4;
  t[13] = 2;
  qzink_put16(t + 14, 65535);
  // TCP's checksum also covers a pseudo header of both addresses, protocol 6 and the segment
  // length of 20. The field itself is still zero from the vector's fill.
  qzink_put16(t + 16, qzink_fold(qzink_sum(t, 20, qzink_pseudo_sum(ip4(src), ip4(dst), 6, 20))));
  qzink_write_ipv4_header(p.data(), 0, 40, 1, 6, ip4(src), ip4(dst));
  return p;
}

TEST(QzinkStack, RoutesAndInterfaceSlots) {
  fixture f;
  EXPECT_EQ(qzink_stack_route_lookup(f.stack, ip4("127.9.9.9")), static_cast<int>(f.lo));
  EXPECT_EQ(qzink_stack_route_lookup(f.stack, ip4("169.254.192.193")), static_cast<int>(f.tun));
  EXPECT_EQ(qzink_stack_route_lookup(f.stack, ip4("8.8.8.8")), static_cast<int>(f.tun));  // the default
  uint32_t spare = 0;
  ASSERT_EQ(qzink_stack_interface_create(f.stack, &spare), ERROR_SUCCESS);
  // The lowest free slot is handed out; lo and tun hold 0 and 1.
  EXPECT_EQ(spare, 2u);
  // A slot without an address matches nothing.
  qzink_stack_interface_set_addr_ipv4(f.stack, f.tun, ip4("169.254.192.192"), ip4("255.255.255.252"), false);
  EXPECT_EQ(qzink_stack_route_lookup(f.stack, ip4("8.8.8.8")), -1);
  // Takes slots 3 to 7. Together with lo, tun and the spare one that fills all eight, so the next
  // create must fail.
  for (uint32_t i = 3; i < 8; i++) qzink_stack_interface_create(f.stack, &spare);
  EXPECT_EQ(qzink_stack_interface_create(f.stack, &spare), ERROR_UNKNOWN);
  // Valid indexes run from 0 to 7, so both 9 and 8, the first one past the end, are refused.
  EXPECT_EQ(qzink_stack_interface_destroy(f.stack, 9), ERROR_UNKNOWN);
  EXPECT_EQ(qzink_stack_interface_set_addr_ipv4(f.stack, 8, 0, 0, false), ERROR_UNKNOWN);
}

TEST(QzinkStack, LookupPrefersTheExactSocketThenTheAddressThenAny) {
  fixture f(true);  // TCP needs the loop for its timers
  qzink_sock *any = f.sock(QZINK_SOCK_TCP, "0.0.0.0", 80, nullptr, 0, QZINK_SOCK_FLAG_LISTEN);
  EXPECT_EQ(f.receive(tcp_syn("169.254.192.193", 5000, "169.254.192.192", 80)), ERROR_SUCCESS);
  qzink_sock *child = nullptr;
  // The child can be accepted right after the SYN; this test never sends the ACK that would finish
  // the handshake.
  EXPECT_EQ(qzink_sock_accept(any, &child), ERROR_SUCCESS);
  // Created only after the first SYN, so that one could reach just the wildcard listener. From
  // here on both listeners match port 80 on this address.
  qzink_sock *exact = f.sock(QZINK_SOCK_TCP, "169.254.192.192", 80, nullptr, 0, QZINK_SOCK_FLAG_LISTEN);
  EXPECT_EQ(f.receive(tcp_syn("169.254.192.193", 5001, "169.254.192.192", 80)), ERROR_SUCCESS);
  qzink_sock *second = nullptr;
  // An empty accept queue answers ERROR_INVALID_ARGUMENT, which shows that the second SYN went
  // past the wildcard listener to the one bound to the address.
  EXPECT_EQ(qzink_sock_accept(any, &second), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzink_sock_accept(exact, &second), ERROR_SUCCESS);
  // The child's own four values come first: no new child for its SYN.
  EXPECT_EQ(f.receive(tcp_syn("169.254.192.193", 5001, "169.254.192.192", 80)), ERROR_SUCCESS);
  EXPECT_EQ(qzink_sock_accept(exact, &second), ERROR_INVALID_ARGUMENT);
  // Nobody on port 81: port unreachable, not a reset, and result 1.
  f.rec.out.clear();
  EXPECT_EQ(f.receive(tcp_syn("169.254.192.193", 5002, "169.254.192.192", 81)), ERROR_UNKNOWN);
  ASSERT_EQ(f.rec.out.size(), 1u);
  // Byte 9 of the IPv4 header is the protocol, 1 for ICMP. Bytes 20 and 21 are ICMP type 3 and
  // code 3: destination unreachable, port unreachable.
  EXPECT_EQ(f.rec.out[0][9], 1);
  EXPECT_EQ(f.rec.out[0][20], 3);
  EXPECT_EQ(f.rec.out[0][21], 3);
  // Accepted children belong to the test just as the listeners do, and each needs its own destroy.
  for (qzink_sock *s : {child, second, any, exact}) qzink_sock_destroy(s);
}

// A random source that yields only zeros, so that every port draw gives the same number.
void collide(void *, void *buffer, size_t length) { memset(buffer, 0, length); }

TEST(QzinkStack, EphemeralPortsGiveUpAfterAHundredCollisions) {
  fixture f;
  qzink_stack_set_random_source(f.stack, collide, nullptr);
  qzink_sock *a = f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 53);
  ASSERT_NE(a, nullptr);
  // A draw of zero maps to the bottom of the range, 30000. The local address comes from the
  // interface that routes to the remote, here tun.
  EXPECT_EQ(qz_sock_addr_get_port(&a->local), 30000);
  EXPECT_EQ(qz_sock_addr_get_addr4(&a->local), ip4("169.254.192.192"));
  // The same port towards another remote is fine; towards the same one not.
  qzink_sock *b = f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 54);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qz_sock_addr_get_port(&b->local), 30000);
  // Every draw gives 30000 again, which the first socket already holds towards this remote. After
  // QZINK_PORT_DRAWS attempts the create gives up instead of looping forever.
  f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 53, 0, ERROR_INVALID_PORT);
  // A null source brings back the system's random bytes.
  qzink_stack_set_random_source(f.stack, nullptr, nullptr);
  // Real draws spread over 30000 to 59999.
  for (int i = 0; i < 50; i++) {
    qzink_sock *s = f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 53);
    uint16_t port = qz_sock_addr_get_port(&s->local);
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 59999);
    qzink_sock_destroy(s);
  }
  // Local address checks.
  f.sock(QZINK_SOCK_UDP, "10.0.0.1", 5, "169.254.192.193", 53, 0, ERROR_INVALID_ARGUMENT);
  f.sock(QZINK_SOCK_UDP, "169.254.192.192", 0, "169.254.192.193", 53, 0, ERROR_INVALID_PORT);
  qzink_sock_destroy(a);
  qzink_sock_destroy(b);
}

TEST(QzinkStack, LoopbackSocketsDeliverWithoutOutput) {
  fixture f;
  qzink_sock *a = f.sock(QZINK_SOCK_UDP, "127.0.0.1", 1000, "127.0.0.1", 2000);
  qzink_sock *b = f.sock(QZINK_SOCK_UDP, "127.0.0.1", 2000, "127.0.0.1", 1000);
  size_t n = 0;
  EXPECT_EQ(qzink_sock_write(a, "local", 5, &n), ERROR_SUCCESS);
  char buf[16];
  // There is no loop in this fixture, so the datagram must already have reached the peer's queue
  // when the write returned.
  EXPECT_EQ(qzink_sock_read(b, buf, sizeof buf, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "local");
  EXPECT_TRUE(f.rec.out.empty());
  qzink_sock_destroy(a);
  qzink_sock_destroy(b);
}

TEST(QzinkStack, BackPressureSharesAFreedQueueInRounds) {
  fixture f(true);
  std::vector<qzink_sock *> socks;
  // For a ping socket the local port serves as the ICMP identifier, which later tells whose packet
  // left.
  for (uint16_t id = 1; id <= 3; id++) socks.push_back(f.sock(QZINK_SOCK_ICMP_PING, "169.254.192.192", id, "169.254.192.193", 0));
  // Sockets made by the fixture leave downstream_queue_id at zero, so they all wait on queue 0.
  qzink_stack_downstream_full(f.stack, 0, true);
  size_t n = 0;
  for (int round = 0; round < 2; round++)
    for (qzink_sock *s : socks) EXPECT_EQ(qzink_sock_write(s, "ping", 4, &n), ERROR_SUCCESS);
  EXPECT_TRUE(f.rec.out.empty());
  qzink_stack_downstream_full(f.stack, 0, false);
  // The flush after the queue frees up is done by the loop, so it needs to be stepped before the
  // output is checked.
  f.run(30);
  ASSERT_EQ(f.rec.out.size(), 6u);
  std::vector<uint16_t> ids;
  // Offset 24 is the ICMP identifier: 20 bytes of IPv4 header, then type, code and checksum in 4
  // bytes.
  for (auto &p : f.rec.out) ids.push_back(qzink_get16(&p[24]));
  // One packet per socket and round. Emptying each socket in turn would give 1, 1, 2, 2, 3, 3 and
  // let the first one hold up the others.
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 1, 2, 3}));
  for (qzink_sock *s : socks) qzink_sock_destroy(s);
}

TEST(QzinkStack, NewInterfaceAddressResetsItsSockets) {
  fixture f;
  qzink_sock *s = f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 53);
  qzink_sock *other = f.sock(QZINK_SOCK_UDP, "127.0.0.1", 1, "127.0.0.2", 2);
  // The same address, mask and flag change nothing.
  qzink_stack_interface_set_addr_ipv4(f.stack, f.tun, ip4("169.254.192.192"), ip4("255.255.255.252"), true);
  EXPECT_TRUE(f.rec.events.empty());
  // The socket's local address was taken from tun when it was created, so moving tun to .196
  // leaves it without a valid source.
  qzink_stack_interface_set_addr_ipv4(f.stack, f.tun, ip4("169.254.192.196"), ip4("255.255.255.252"), true);
  // Both sockets report to the same recorder, so a single event also proves that the loopback
  // socket was not reset.
  EXPECT_EQ(f.rec.events, std::vector<int>{QZINK_EVENT_RESET});
  size_t n = 0;
  char buf[8];
  EXPECT_EQ(qzink_sock_write(s, "x", 1, &n), ERROR_ADDRESS_NOT_AVAILABLE);
  EXPECT_EQ(qzink_sock_read(s, buf, sizeof buf, &n), ERROR_ADDRESS_NOT_AVAILABLE);
  EXPECT_EQ(qzink_sock_write(other, "x", 1, &n), ERROR_SUCCESS);
  qzink_sock_destroy(s);
  qzink_sock_destroy(other);
}

TEST(QzinkUdp, SizesBacklogAndReceiveQueue) {
  fixture f;
  qzink_sock *s = f.sock(QZINK_SOCK_UDP, nullptr, 0, "169.254.192.193", 53, QZINK_SOCK_FLAG_CHECK_DOWNSTREAM);
  std::string big(1473, 'b');
  size_t n = 0;
  // 1472 is the largest payload that fits a 1500-byte packet: 1472 + 20 + 8 = 1500. One byte more
  // fails and sends nothing, as the single recorded packet shows.
  EXPECT_EQ(qzink_sock_write(s, big.data(), 1472, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1472u);
  EXPECT_EQ(qzink_sock_write(s, big.data(), 1473, &n), ERROR_UNKNOWN);
  ASSERT_EQ(f.rec.out.size(), 1u);
  // The checksum of what left verifies.
  auto &d = f.rec.out[0];
  // Summing the whole datagram together with its stored checksum folds to zero exactly when that
  // checksum is right.
  EXPECT_EQ(qzink_fold(qzink_sum(&d[20], d.size() - 20, qzink_pseudo_sum(ip4("169.254.192.192"), ip4("169.254.192.193"), 17,
                                                                   static_cast<uint32_t>(d.size() - 20)))),
            0);
  // Back-pressure holds 130000 bytes in the backlog.
  qzink_stack_downstream_full(f.stack, 0, true);
  std::string k(1000, 'k');
  for (int i = 0; i < 130; i++) EXPECT_EQ(qzink_sock_write(s, k.data(), 1000, &n), ERROR_SUCCESS);
  f.rec.events.clear();
  // With 130000 bytes queued, 1200 more do not fit, yet the call returns success with n at 0.
  // Callers must look at n, not just the error code, to learn whether a datagram was taken.
  EXPECT_EQ(qzink_sock_write(s, big.data(), 1200, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  // A smaller datagram still fits, so the room left was at least 1000 bytes and less than 1200.
  // The refusal did not close the backlog to later writes.
  EXPECT_EQ(qzink_sock_write(s, k.data(), 1000, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1000u);
  // One event for the refused write; the accepted one after it adds none.
  EXPECT_EQ(f.rec.events, std::vector<int>{QZINK_EVENT_NOT_WRITABLE});
  EXPECT_EQ(f.rec.out.size(), 1u);
  // Receive: a short buffer leaves the datagram queued.
  f.rec.events.clear();
  EXPECT_EQ(f.receive(udp_packet("169.254.192.193", 53, "169.254.192.192", qz_sock_addr_get_port(&s->local), 200)),
            ERROR_SUCCESS);
  EXPECT_EQ(f.rec.events, std::vector<int>{QZINK_EVENT_READABLE});
  char buf[256];
  // Too small a buffer is an error rather than a truncated read; the next read gets the same 200
  // bytes whole.
  EXPECT_EQ(qzink_sock_read(s, buf, 100, &n), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(qzink_sock_read(s, buf, sizeof buf, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 200u);
  // An empty queue is not an error: the read succeeds with n at 0.
  EXPECT_EQ(qzink_sock_read(s, buf, sizeof buf, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  qzink_sock_destroy(s);
}

TEST(QzinkIcmp, EchoRepliesAndPortUnreachable) {
  fixture f;
  EXPECT_EQ(f.receive(ping_packet("169.254.192.193", "127.1.2.3", 9)), ERROR_SUCCESS);
  ASSERT_EQ(f.rec.out.size(), 1u);
  auto &r = f.rec.out[0];
  // Type 0 is an echo reply.
  EXPECT_EQ(r[20], 0);
  uint32_t src;
  memcpy(&src, &r[12], 4);
  EXPECT_EQ(src, ip4("127.1.2.3"));
  EXPECT_EQ(qzink_fold(qzink_sum(&r[20], r.size() - 20, 0)), 0);
  EXPECT_EQ(qzink_fold(qzink_sum(r.data(), 20, 0)), 0);
  f.rec.out.clear();
  EXPECT_EQ(f.receive(ping_packet("169.254.192.193", "127.1.2.3", 9, false)), ERROR_UNKNOWN);
  EXPECT_EQ(f.receive(ping_packet("169.254.192.193", "10.1.1.1", 9)), ERROR_UNKNOWN);
  EXPECT_TRUE(f.rec.out.empty());
  // Port unreachable quotes at most 84 bytes of the offending packet.
  for (size_t payload : {10u, 500u}) {
    f.rec.out.clear();
    auto u = udp_packet("169.254.192.193", 7, "169.254.192.192", 9, payload);
    EXPECT_EQ(f.receive(u), ERROR_UNKNOWN);
    ASSERT_EQ(f.rec.out.size(), 1u);
    // The answer's own headers take 28 bytes, 20 of IPv4 and 8 of ICMP. A payload of 10 makes a
    // 38-byte packet that is quoted whole; 500 makes 528 bytes, cut to 84.
    size_t quoted = f.rec.out[0].size() - 28;
    EXPECT_EQ(quoted, std::min<size_t>(84, u.size()));
    EXPECT_EQ(memcmp(&f.rec.out[0][28], u.data(), quoted), 0);
  }
}

TEST(QzinkStack, InputRefusesMalformedPackets) {
  fixture f;
  auto good = udp_packet("169.254.192.193", 7, "169.254.192.192", 9, 4);
  std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(good.begin(), good.begin() + 19),  // shorter than a header
      std::vector<uint8_t>(good.begin(), good.begin() + 24),  // shorter than UDP's
  };
  auto options = good;
  options[0] = 0x46;  // header of six words
  bad.push_back(options);
  auto other = good;
  // Protocol 47 is none of the three the stack has sockets for: ICMP 1, TCP 6 and UDP 17.
  other[9] = 47;
  bad.push_back(other);
  for (auto &p : bad) EXPECT_EQ(f.receive(p), ERROR_UNKNOWN);
  // Refusal is silent here, unlike for a well-formed datagram to a closed port, which gets a port
  // unreachable.
  EXPECT_TRUE(f.rec.out.empty());
}

TEST(QzinkStack, TimersFromOtherThreadsAreNeverLost) {
  fixture f(true);
  constexpr int N = 300;
  // Sized once and never grown: the stack keeps pointers to these timers and their request slots,
  // so they must not move.
  std::vector<qzink_timer> timers(N);
  std::atomic<int> fired{0};
  auto count = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
  std::thread other([&] {
    for (auto &t : timers) qzink_stack_timer_schedule(f.stack, qz_dur_from_ms(1), count, &fired, &t);
    // Function requests are not merged even when function and argument are the same, so all 300
    // calls count.
    for (int i = 0; i < N; i++) qzink_stack_run(f.stack, count, &fired);
  });
  // Joined before the loop is stepped, so 600 requests wait in the list at the same time.
  other.join();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fired < 2 * N && std::chrono::steady_clock::now() < end) qzloop_step(f.loop, 2);
  EXPECT_EQ(fired.load(), 2 * N);
  // A cancel from another thread after a schedule wins.
  qzink_timer late{};
  std::thread canceller([&] {
    qzink_stack_timer_schedule(f.stack, qz_dur_from_ms(1), count, &fired, &late);
    qzink_stack_timer_cancel(f.stack, &late);
  });
  canceller.join();
  f.run(30);
  // Both calls use the timer's single request slot, where the later cancel replaces the schedule,
  // so the count stays at 600.
  EXPECT_EQ(fired.load(), 2 * N);
}

// A timer scheduled from another thread and then cancelled on the loop's
// thread leaves the request list, so its owner may free it before the
// next drain (a freed socket's timer used to stay linked).
TEST(QzinkStack, ATimerCancelledOnTheLoopThreadMayBeFreedAtOnce) {
  fixture f(true);
  std::atomic<int> fired{0};
  auto count = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
  auto freed = std::make_unique<qzink_timer>();
  qzink_timer kept{}, last{};
  std::thread other([&] {
    qzink_stack_timer_schedule(f.stack, qz_dur_from_ms(1), count, &fired, &kept);
    // Queued between the two others, so taking it out must link kept to last; otherwise last would
    // never fire.
    qzink_stack_timer_schedule(f.stack, qz_dur_from_ms(1), count, &fired, freed.get());
    qzink_stack_timer_schedule(f.stack, qz_dur_from_ms(1), count, &fired, &last);
  });
  other.join();
  qzink_stack_timer_cancel(f.stack, freed.get());
  freed.reset();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fired < 2 && std::chrono::steady_clock::now() < end) qzloop_step(f.loop, 2);
  // Runs on after both have fired, so that a wrong third firing would still be counted.
  f.run(10);
  EXPECT_EQ(fired.load(), 2);
}

// The threads of the product at once: input on one thread, timers on the
// stack's loop, reads and writes on the socket owner's thread. Run under
// the ThreadSanitizer tree too.
TEST(QzinkStack, InputTimersAndOwnerIoOnThreeThreads) {
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  std::atomic<int> sent{0};
  qzink_stack_params p{};
  // Only an atomic is touched here, because a recorder's vectors have no lock of their own for use
  // across threads.
  p.output = [](void *user, qzink_stack *, pktbuf *packet) {
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
    qzink_stack_default_packet_free(nullptr, packet);
  };
  p.user = &sent;
  p.loop = loop;
  qzink_stack *stack = nullptr;
  ASSERT_EQ(qzink_stack_create(&p, &stack), ERROR_SUCCESS);
  uint32_t tun = 0;
  qzink_stack_interface_create(stack, &tun);
  qzink_stack_interface_set_addr_ipv4(stack, tun, ip4("169.254.192.192"), ip4("255.255.255.252"), true);
  qzink_sock_params sp{};
  sp.kind = QZINK_SOCK_UDP;
  qz_sock_addr_construct_addr4_port(&sp.local, ip4("169.254.192.192"), 5000);
  qz_sock_addr_construct_addr4_port(&sp.remote, ip4("169.254.192.193"), 7000);
  qzink_sock *s = nullptr;
  ASSERT_EQ(qzink_sock_create(stack, &sp, &s), ERROR_SUCCESS);

  std::atomic<bool> stop{false}, go{false};
  // Waits for go, so the loop is not stepped until the stack has been told which thread runs it.
  std::thread loop_thread([&] {
    while (!go) std::this_thread::yield();
    while (!stop) qzloop_step(loop, 2);
  });
  qzink_stack_set_qzloop_thread(stack, loop_thread.native_handle());
  go = true;
  constexpr int DATAGRAMS = 400, TIMERS = 100;
  std::atomic<bool> input_done{false};
  std::thread input([&] {
    auto packet = udp_packet("169.254.192.193", 7000, "169.254.192.192", 5000, 100);
    for (int i = 0; i < DATAGRAMS; i++) {
      pktbuf *b = qzink_stack_default_packet_alloc(nullptr, packet.size());
      memcpy(pktbuf_put(b, packet.size()), packet.data(), packet.size());
      if (qzink_stack_packet_recv_ipv4(stack, b) != ERROR_SUCCESS) qzink_stack_default_packet_free(nullptr, b);
      if (i % 16 == 0) std::this_thread::yield();
    }
    input_done = true;
  });
  std::vector<qzink_timer> timers(TIMERS);
  std::atomic<int> fired{0};
  auto count = [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); };
  int read = 0, replied = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each of the first 100 passes schedules one timer from this thread, mixing requests to the loop
  // with reads and writes.
  for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
    if (i < TIMERS) qzink_stack_timer_schedule(stack, qz_dur_from_ms(1), count, &fired, &timers[i]);
    char buf[256];
    size_t n = 0;
    if (qzink_sock_read(s, buf, sizeof buf, &n) != ERROR_SUCCESS) {
      ADD_FAILURE() << "the read failed";
      break;
    }
    if (n) {
      read++;
      size_t w = 0;
      if (qzink_sock_write(s, buf, n, &w) == ERROR_SUCCESS && w == n) replied++;
      // Goes straight back to reading, so the exit check and the sleep are reached only after a
      // read that found the queue empty.
      continue;
    }
    if (input_done && i >= TIMERS && fired == TIMERS) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  input.join();
  // What the queue could hold was read (a full queue drops), each answered.
  EXPECT_GT(read, 0);
  EXPECT_LE(read, DATAGRAMS);
  EXPECT_EQ(replied, read);
  EXPECT_EQ(sent.load(), replied);
  EXPECT_EQ(fired.load(), TIMERS);
  stop = true;
  loop_thread.join();
  // The loop's thread has ended, so this one takes over its role before it destroys the socket and
  // steps the loop.
  qzink_stack_set_qzloop_thread(stack, pthread_self());
  qzink_sock_destroy(s);
  // Gives work the socket's destruction left on the loop time to run before the stack and then the
  // loop go away.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < settle) qzloop_step(loop, 2);
  qzink_stack_destroy(stack);
  qzloop_destroy(loop);
}

}  // namespace

TEST(QzinkStack, PacketsReachOnlySocketsOfTheTunnelTheyCameThrough) {
  fixture f;
  // A socket of the service's tunnel and one of media tunnel 2.
  auto make = [&](uint16_t port, uint32_t tunnel) {
    qzink_sock_params p{};
    p.kind = QZINK_SOCK_UDP;
    p.tunnel_index = tunnel;
    qz_sock_addr_construct_addr4_port(&p.local, ip4("169.254.192.192"), port);
    qz_sock_addr_construct_addr4_port(&p.remote, ip4("169.254.192.193"), 7);
    qzink_sock *s = nullptr;
    EXPECT_EQ(qzink_sock_create(f.stack, &p, &s), ERROR_SUCCESS);
    return s;
  };
  qzink_sock *service = make(4000, 0), *media = make(5000, 2);
  auto from = [&](int tunnel, uint16_t port) {
    auto bytes = udp_packet("169.254.192.193", 7, "169.254.192.192", port, 4);
    pktbuf *p = qzink_stack_default_packet_alloc(nullptr, bytes.size());
    memcpy(pktbuf_put(p, bytes.size()), bytes.data(), bytes.size());
    // The same ownership rule as for plain input: after an error, ERROR_NOT_ALLOWED included, the
    // packet is still the caller's to free.
    error_code err = qzink_stack_packet_recv_ipv4_from(f.stack, p, tunnel);
    if (err) qzink_stack_default_packet_free(nullptr, p);
    return err;
  };
  struct row {
    int tunnel;
    uint16_t port;
    error_code expect;
    size_t icmp;
  };
  // Index -1 skips the tunnel check and reaches the media socket. A wrong tunnel is refused
  // without ICMP, whether the port is taken, as with 2 to 4000, or free, as with 2 to 6000. From
  // tunnel 0 a free port gives ERROR_UNKNOWN and one ICMP packet.
  const row rows[] = {
      {0, 4000, ERROR_SUCCESS, 0},     {2, 5000, ERROR_SUCCESS, 0},     {-1, 5000, ERROR_SUCCESS, 0},
      {2, 4000, ERROR_NOT_ALLOWED, 0}, {3, 5000, ERROR_NOT_ALLOWED, 0}, {0, 5000, ERROR_NOT_ALLOWED, 0},
      {2, 6000, ERROR_NOT_ALLOWED, 0}, {0, 6000, ERROR_UNKNOWN, 1},  // only the service's tunnel hears "unreachable"
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "tunnel " << r.tunnel << " port " << r.port);
    f.rec.out.clear();
    EXPECT_EQ(from(r.tunnel, r.port), r.expect);
    EXPECT_EQ(f.rec.out.size(), r.icmp);
  }
  char buffer[16];
  size_t n = 0;
  EXPECT_EQ(qzink_sock_read(service, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 4u);
  // Two rows delivered to port 5000, the ones from tunnel 2 and from -1, so two reads find data
  // and the third must come back empty.
  EXPECT_EQ(qzink_sock_read(media, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(qzink_sock_read(media, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(qzink_sock_read(media, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u) << "a media socket got a packet of another tunnel";
  qzink_sock_destroy(service);
  qzink_sock_destroy(media);
}
