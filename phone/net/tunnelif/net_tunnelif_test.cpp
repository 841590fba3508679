// The tunnel interface: the address mapping of inner packets with its
// checksum corrections, the checks in front of the stack, delivery per
// tunnel, and the factory following a target into the stack.
#include "phone/net/tunnelif/net_tunnelif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/stack.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnel/net_tunnelif_qzinki.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnelif/net_tunnelif_map.h"

namespace {

using bytes = std::vector<uint8_t>;

// Returns the address in network byte order, as the IP header holds it, so it can be compared with
// bytes copied straight out of a packet.
uint32_t ip4(const char *t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

// These match the two addresses that net_tunnelif_qzinki_init sets. The delivery test needs that,
// because there the mapping runs with the interface's own values and not with these.
const uint32_t SELF = ip4("169.254.192.192"), PEER = ip4("169.254.192.193");

// A UDP (17) or TCP (6) packet with valid checksums; extra bytes after it.
bytes packet(uint8_t protocol, const char *src, const char *dst, size_t payload, bool udp_checksum = true,
             size_t extra = 0) {
  // A TCP header without options takes 20 bytes, a UDP header 8. The extra bytes lie behind the
  // payload and are counted in neither the transport length nor the IPv4 total length.
  size_t header = protocol == 6 ? 20 : 8;
  bytes p(20 + header + payload + extra, 0);
  for (size_t i = 0; i < payload; i++) p[20 + header + i] = static_cast<uint8_t>(i * 7);
  uint8_t *t = &p[20];
  qzink_put16(t, 4242);
  qzink_put16(t + 2, 443);
  uint16_t length = static_cast<uint16_t>(header + payload);
  if (protocol == 6) {
    // The data offset sits in the high four bits, in 32-bit words: 5 words are 20 bytes. The flags
    // 0x18 are PSH and ACK.
    t[12] = 5 << 4;
    t[13] = 0x18;
  } else {
    qzink_put16(t + 4, length);
  }
  if (protocol == 6 || udp_checksum) {
    // The checksum field is still zero here, as the sum requires. The pseudo header uses the
    // addresses from before the mapping, so a mapped packet verifies only if the mapping corrected
    // the transport checksum too.
    uint16_t sum = qzink_fold(qzink_sum(t, length, qzink_pseudo_sum(ip4(src), ip4(dst), protocol, length)));
    // A UDP checksum of 0 means that there is none, so a computed 0 is stored as 0xffff, which is
    // equal in ones' complement arithmetic.
    qzink_put16(t + (protocol == 6 ? 16 : 6), sum ? sum : 0xffff);
  }
  qzink_write_ipv4_header(p.data(), 0, static_cast<uint16_t>(20 + length), 1, protocol, ip4(src), ip4(dst));
  return p;
}

// What the mapping answered, and the packet's bytes afterwards, which are filled in for a refused
// packet as well.
struct mapped {
  bool accepted;
  bytes out;
};

// Runs one packet through net_tunnelif_map_inner in a stack buffer. The 64 bytes of header room
// and the input must fit into 2048 bytes. The result is read from data to tail, so a trimmed tail
// shows up as a shorter output.
mapped map(const bytes &in) {
  uint8_t storage[2048];
  pktbuf p;
  pktbuf_init(&p, storage, sizeof storage);
  pktbuf_reserve(&p, 64);
  memcpy(pktbuf_put(&p, in.size()), in.data(), in.size());
  bool ok = net_tunnelif_map_inner(&p, SELF, PEER);
  return {ok, bytes(p.data, p.tail)};
}

// Summing a block together with its correct checksum folds to 0, so nothing has to be cleared
// first. The transport length is taken from the vector's size, so bytes left beyond the IPv4 total
// length would be summed as well.
bool checksums_hold(const bytes &p) {
  if (qzink_fold(qzink_sum(p.data(), 20, 0)) != 0) return false;
  uint32_t src, dst;
  memcpy(&src, &p[12], 4);
  memcpy(&dst, &p[16], 4);
  size_t length = p.size() - 20;
  // A UDP packet sent without a checksum has nothing to verify beyond its IPv4 header.
  if (p[9] == 17 && qzink_get16(&p[26]) == 0) return true;
  return qzink_fold(qzink_sum(&p[20], length, qzink_pseudo_sum(src, dst, p[9], static_cast<uint32_t>(length)))) == 0;
}

// Each row gives a packet, whether it is accepted, and the addresses and size expected afterwards.
// The sizes are header sums: 20 + 20 + 100 = 140 for the first row, 20 + 8 + 33 = 61 for the
// second.
TEST(NetTunnelif, InnerPacketsAreMappedOntoTheStacksAddress) {
  struct row {
    const char *what;
    bytes in;
    bool accepted;
    const char *src, *dst;
    size_t size;
  };
  // The header is rewritten with a total length of 39, so the packet agrees with its own length
  // and is refused by the TCP minimum of 40, not by the size check before it.
  bytes short_tcp = packet(6, "169.254.10.1", "169.254.192.193", 0);
  short_tcp.resize(39);
  qzink_write_ipv4_header(short_tcp.data(), 0, 39, 1, 6, ip4("169.254.10.1"), PEER);
  bytes options = packet(17, "169.254.10.1", "169.254.192.193", 8);
  // Version 4 with a header length of 6 words instead of 5, which announces options.
  options[0] = 0x46;
  bytes truncated = packet(17, "169.254.10.1", "169.254.192.193", 8);
  // The header still says 20 + 8 + 8 = 36 bytes while 35 are left.
  truncated.pop_back();
  const row rows[] = {
      {"TCP to the peer address", packet(6, "169.254.10.1", "169.254.192.193", 100), true, "169.254.10.1",
       "169.254.192.192", 140},
      {"UDP to the peer address", packet(17, "169.254.10.1", "169.254.192.193", 33), true, "169.254.10.1",
       "169.254.192.192", 61},
      {"UDP without a checksum", packet(17, "169.254.10.1", "169.254.192.193", 33, false), true, "169.254.10.1",
       "169.254.192.192", 61},
      {"from the stack's address to the peer's", packet(17, "169.254.192.192", "169.254.192.193", 5), true,
       "169.254.192.193", "169.254.192.192", 33},
      {"to another address", packet(6, "169.254.10.1", "169.254.10.2", 10), true, "169.254.10.1", "169.254.10.2", 50},
      {"longer than its total length", packet(17, "169.254.10.1", "169.254.192.193", 8, true, 13), true, "169.254.10.1",
       "169.254.192.192", 36},
      {"TCP of 39 bytes", short_tcp, false, nullptr, nullptr, 0},
      {"IPv4 options", options, false, nullptr, nullptr, 0},
      {"shorter than its total length", truncated, false, nullptr, nullptr, 0},
      {"shorter than a header", bytes(19, 0x45), false, nullptr, nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mapped m = map(r.in);
    ASSERT_EQ(m.accepted, r.accepted);
    // Refused rows carry null addresses, so the checks below must not run for them.
    if (!r.accepted) continue;
    ASSERT_EQ(m.out.size(), r.size);
    uint32_t src, dst;
    memcpy(&src, &m.out[12], 4);
    memcpy(&dst, &m.out[16], 4);
    EXPECT_EQ(src, ip4(r.src));
    EXPECT_EQ(dst, ip4(r.dst));
    EXPECT_TRUE(checksums_hold(m.out));
    // A zero checksum has to stay zero and a real one must not turn into zero, since either change
    // would alter what the receiver verifies.
    if (m.out[9] == 17) {
      EXPECT_EQ(qzink_get16(&m.out[26]) == 0, qzink_get16(&r.in[26]) == 0);
    }
  }
}

// The stack of the process, on a loop the test steps.
struct interface_fixture {
  qzloop *loop = nullptr;
  interface_fixture() {
    if (!loop) qzloop_create(&loop);
    // The interface code keeps one stack per process, so its loop is made once, shared by all
    // fixtures and left alive when one of them ends.
    static bool made = false;
    static qzloop *stack_loop = nullptr;
    if (!made) {
      qzloop_create(&stack_loop);
      EXPECT_EQ(net_tunnelif_qzinki_init(stack_loop), ERROR_SUCCESS);
      net_tunnelif_qzinki_set_addr(SELF, ip4("255.255.255.252"), PEER);
      made = true;
    }
    // The static local hides the member of the same name, hence the explicit this.
    this->stack_loop = stack_loop;
  }
  // Both loops are stepped for a while before the fixture's own loop goes away; the stack's loop
  // stays for the next fixture.
  ~interface_fixture() {
    run(50);
    qzloop_destroy(loop);
  }
  // The luffs live on one loop and the stack on the other, so both are stepped in turn until the
  // time is up.
  void run(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      qzloop_step(loop, 1);
      qzloop_step(stack_loop, 1);
    }
  }
  qzloop *stack_loop;
};

TEST(NetTunnelif, PacketBuffersComeFromTheTunnelWithHeaderRoom) {
  interface_fixture f;
  // The sized call has already claimed its 100 bytes as payload, while the unsized one below
  // returns an empty packet with the room still free.
  pktbuf *p = net_pktbuf_alloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pktbuf_size(p), 100u);
  EXPECT_EQ(pktbuf_headroom(p), 64u);
  net_pktbuf_free(p);
  p = net_pktbuf_alloc_unsized();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pktbuf_size(p), 0u);
  EXPECT_EQ(pktbuf_headroom(p), 64u);
  EXPECT_GE(pktbuf_tailroom(p), 1500u);
  net_pktbuf_free(p);
  // The pool is filled in by net_tunnelif_qzinki_init, so this also shows that the fixture has run
  // it.
  EXPECT_EQ(net_get_qzink_pktbuf_allocator()->alloc, &tunnel_pktbuf_alloc_qzinki);
}

TEST(NetTunnelif, ATargetLeadsIntoTheStackAndEachTunnelReachesOnlyItsOwnSockets) {
  interface_fixture f;
  ASSERT_NE(net_get_qzink_stack(), nullptr);
  qz_sock_addr local, remote;
  qz_sock_addr_construct_addr4_port(&local, SELF, 4100);
  qz_sock_addr_construct_addr4_port(&remote, ip4("169.254.10.1"), 4242);
  // Two targets for two sockets that share the local address and the remote end. The deliveries
  // below use the matching tunnel numbers, 0 and 3.
  tunnel_queue_target service{0, 0}, media{3, 3};
  qzloop_luff *in_service = nullptr, *in_media = nullptr;
  ASSERT_EQ(net_create_luff_udp(f.loop, &local, &remote, nullptr, &service, &in_service), ERROR_SUCCESS);
  qz_sock_addr_set_port(&local, 4200);
  ASSERT_EQ(net_create_luff_udp(f.loop, &local, &remote, nullptr, &media, &in_media), ERROR_SUCCESS);
  auto deliver = [&](uint16_t port, int tunnel) {
    bytes b = packet(17, "169.254.10.1", "169.254.192.193", 6);
    // Offset 22 is the UDP destination port: 20 bytes of IPv4 header, then 2 of source port. The
    // IPv4 checksum does not cover it, but the UDP checksum does and is computed again below.
    qzink_put16(&b[22], port);
    uint16_t length = 14;
    // The field lies inside the summed range, so it must be zero before the new sum is taken. The
    // length of 14 is 8 bytes of header and 6 of payload.
    qzink_put16(&b[26], 0);
    qzink_put16(&b[26], qzink_fold(qzink_sum(&b[20], length, qzink_pseudo_sum(ip4("169.254.10.1"), PEER, 17, length))));
    pktbuf *p = tunnel_pktbuf_alloc(b.size(), false);
    memcpy(pktbuf_put(p, b.size()), b.data(), b.size());
    bool taken = net_tunnelif_qzinki_rx(p, tunnel);
    // A refused packet still belongs to the caller; an accepted one has passed to the stack and
    // must not be freed here.
    if (!taken) tunnel_pktbuf_free(p);
    return taken;
  };
  EXPECT_TRUE(deliver(4100, 0));
  EXPECT_FALSE(deliver(4100, 3));  // a media peer aiming at the service's socket
  // Address and port fit the media socket, so the tunnel number alone decides the refusal.
  EXPECT_FALSE(deliver(4200, 0));
  EXPECT_TRUE(deliver(4200, 3));
  char buffer[32];
  size_t n = 0;
  EXPECT_EQ(qzloop_luff_read(in_service, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 6u);
  // The second read succeeds with 0 bytes, so the packet refused on the other tunnel was not
  // queued here either.
  EXPECT_EQ(qzloop_luff_read(in_service, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qzloop_luff_read(in_media, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(qzloop_luff_read(in_media, buffer, sizeof buffer, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  // Without a target the factory makes an operating-system socket.
  qzloop_luff *direct = nullptr;
  qz_sock_addr loopback, any;
  qz_sock_addr_construct_addr4_port(&loopback, ip4("127.0.0.1"), 9);
  qz_sock_addr_construct_addr4_port(&any, ip4("127.0.0.1"), 0);
  ASSERT_EQ(net_create_luff_udp(f.loop, &any, &loopback, nullptr, nullptr, &direct), ERROR_SUCCESS);
  // The operation table tells the two kinds of socket apart: both targeted luffs share one and the
  // direct luff has another.
  EXPECT_NE(direct->ops, in_service->ops);
  EXPECT_EQ(in_media->ops, in_service->ops);
  for (qzloop_luff *l : {in_service, in_media, direct}) qzloop_luff_destroy(l);
  // Steps both loops once more after the luffs are destroyed, before the fixture ends.
  f.run(100);
}

}  // namespace
