// The tunnel endpoint against the stand-in service's tunnel server in its
// real-TCP role, through a shim that does what the real-TCP transport will
// do: answer the endpoint's SYN itself, write the payloads of its packets
// to the TCP stream, and wrap what it reads in 40-byte headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/time/qz_time.h"
#include "base/tunnel/ptunnel.h"
#include "base/tunnel/ptunnel_checksum.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each packet gets a block of TUNNELLED_PACKET_SIZE + 64 bytes whatever its size, with data
// starting 64 bytes in, so there is headroom in front for headers. A size above the limit is
// reported by a null data pointer, so that field has to be set before the early return.
void alloc_packet(ptunnel_packet *out, ptunnel *, int32_t size) {
  out->data = nullptr;
  if (size > TUNNELLED_PACKET_SIZE) return;
  out->mem.ptr = new uint8_t[TUNNELLED_PACKET_SIZE + 64];
  out->mem.size = TUNNELLED_PACKET_SIZE + 64;
  out->data = out->mem.ptr + 64;
  out->size = size;
}
// The delete goes through mem.ptr, the start of the block, because data points 64 bytes into it.
// Clearing both pointers makes a second call harmless and marks the slot as empty for
// receive_outer.
void free_packet(ptunnel *, ptunnel_packet *p) {
  delete[] p->mem.ptr;
  p->mem.ptr = nullptr;
  p->data = nullptr;
}

// The fill depends on mark, so packets of one size still differ and a swapped or repeated one
// shows up in a comparison. The size is written big-endian into the IPv4 length field: 1,600 is
// 0x0640, giving bytes 6 and 0x40. The size must be at least 10, as byte 9 is written.
bytes inner_packet(size_t size, uint8_t mark) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(mark + i * 13);
  b[0] = 0x45;
  b[2] = (uint8_t)(size >> 8);
  b[3] = (uint8_t)size;
  b[9] = 6;  // a 20-byte UDP packet would read as a heartbeat
  return b;
}

// inet_addr gives network byte order, so these values are copied into headers with memcpy and no
// swap.
const uint32_t client_addr = inet_addr("169.254.192.192"), server_addr = inet_addr("169.254.192.193");

// The client side of either type, towards the server's tunnel address.
ptunnel_config client_config(uint32_t type, const char *id) {
  ptunnel_config c{};
  strcpy(c.debug_prefix, "STBCTUNNEL");
  c.tunnel_type = type;
  strcpy(c.id, id);
  c.local_addr = client_addr;
  c.src_port_base = 21000;
  c.src_port_range = 4096;
  c.no_checksum = true;
  qz_sock_addr_construct_addr4_port(&c.peer_addr, server_addr, 443);
  return c;
}

sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// The queued inner packets as a chain of handles, once the endpoint is connected.
ptunnel_packet *chain_of(ptunnel *ps, std::deque<bytes> &to_send, std::vector<ptunnel_packet> &handles) {
  // Until the endpoint is connected the packets stay in to_send, and a later step offers them
  // again.
  if (!ptunnel_is_connected(ps) || to_send.empty()) return nullptr;
  // Sized once before the links are made: next points into this vector, so growing it later would
  // leave the chain dangling. The caller keeps the vector alive for as long as it uses the chain.
  handles.resize(to_send.size());
  for (size_t i = 0; i < to_send.size(); i++) {
    alloc_packet(&handles[i], nullptr, (int32_t)to_send[i].size());
    memcpy(handles[i].data, to_send[i].data(), to_send[i].size());
    handles[i].next = i + 1 < handles.size() ? &handles[i + 1] : nullptr;
  }
  to_send.clear();
  return &handles[0];
}

// Every outer packet the endpoint wants to send now, with the queued inner packets.
void send_due(ptunnel *ps, std::deque<bytes> &to_send, const std::function<void(const ptunnel_packet &)> &emit) {
  // Declared here rather than in chain_of, since the chain's links point into it until the loop
  // ends.
  std::vector<ptunnel_packet> handles;
  ptunnel_packet *chain = chain_of(ps, to_send, handles);
  qz_time next = ptunnel_next_send_time(ps);
  // Three things keep the loop going: inner packets still to be taken, a fragment the endpoint has
  // buffered, or a send time that has come. A next of -1 means that no send is scheduled.
  while (chain || ptunnel_have_buffered_fragment(ps) || (next != -1 && next <= time_internal_clock())) {
    ptunnel_packet out{};
    // The chain goes in by address so that the endpoint can advance it past what it has taken; a
    // null chain ends that reason to loop.
    if (ptunnel_send(ps, chain ? &chain : nullptr, &out)) {
      emit(out);
      free_packet(nullptr, &out);
    } else if (!chain) {
      // Nothing came out and there is nothing left to offer, so another round would spin on the
      // same due time.
      break;
    }
    // Asked again after each round, because emit may itself have fed the endpoint an answer, as
    // the shim does for a SYN, and so changed what is due.
    next = ptunnel_next_send_time(ps);
  }
}

// Hands a rebuilt outer packet to the endpoint and keeps the inner packets.
void receive_outer(ptunnel *ps, ptunnel_packet *p, std::vector<bytes> &received) {
  std::vector<ptunnel_packet> outs(64);  // a read of 1,400 bytes holds up to 50 small records
  for (size_t i = 0; i + 1 < outs.size(); i++) outs[i].next = &outs[i + 1];
  // A false result means the endpoint did not keep the outer packet, so it is freed here; after
  // true it must not be touched.
  if (!ptunnel_received(ps, p, outs.data())) free_packet(nullptr, p);
  // Slots the endpoint filled have data set. Their bytes are copied out before the block is freed,
  // in chain order, which lets the tests check the order of delivery.
  for (auto &o : outs)
    if (o.data) {
      received.emplace_back(o.data, o.data + o.size);
      free_packet(nullptr, &o);
    }
}

struct server {
  test_process process;
  // Stays 0 if the server never reports that it listens, which is what the tests' ASSERT_GT on the
  // port catches.
  int port = 0;
  explicit server(const std::vector<std::string> &options) : process(args(options)) {
    if (!process.wait_for("\"listening\"")) return;
    size_t at = process.output.find("\"port\": ");
    // The 8 skips the key itself, quotes, colon and space included, so atoi starts at the first
    // digit.
    if (at != std::string::npos) port = atoi(process.output.c_str() + at + 8);
  }
  // Static because it runs in the constructor's initialiser list, while process is still being
  // built.
  static std::vector<std::string> args(const std::vector<std::string> &options) {
    std::vector<std::string> a{"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--id",
                               "stand-in-server"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
};

struct shim {
  ptunnel *ps;
  int fd = -1;
  // The sequence number of the next byte from the server's side. It grows by the payload length
  // after each delivery, so consecutive packets join without a gap.
  uint32_t server_seq = 0;
  std::deque<bytes> to_send;
  // Until the handshake is over the stream is cut into its units.
  enum { SYN_WAIT, AWAIT_PROXY_REPLY, PROXY_REPLY_DELIVERED, AWAIT_SERVER_HELLO, SERVER_HELLO_DELIVERED, STREAMING } state =
      SYN_WAIT;
  bool socks;
  // Bytes read from the socket before STREAMING and not yet handed to the endpoint.
  bytes pending;
  std::vector<bytes> received;
  bool stream_closed = false;

  shim(int port, bool use_socks) : socks(use_socks) {
    ptunnel_callbacks cbs{alloc_packet, free_packet, nullptr};
    ps = ptunnel_create(&cbs);
    ptunnel_config c = client_config(PTUNNEL_TYPE_TCP, "client-under-test");
    strcpy(c.hello_marker, "RTCP");
    c.no_window_limit = true;
    if (socks) qz_sock_addr_construct_addr4_port(&c.proxy_target, inet_addr("10.1.2.3"), 5000);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port);
    // The stream is connected before the endpoint is started, so its first payload already has
    // somewhere to go.
    if (connect(fd, (sockaddr *)&to, sizeof to) != 0) ADD_FAILURE() << "connect: " << strerror(errno);
    ptunnel_init(ps, &c);
  }
  ~shim() {
    close(fd);
    ptunnel_destroy(ps);
  }

  // An outer packet from the server's tunnel address to the endpoint.
  void receive(uint8_t flags, uint32_t seq, const uint8_t *payload, size_t n) {
    // A 20-byte IPv4 header and a 20-byte TCP header go in front of the payload, so n may be at
    // most TUNNELLED_PACKET_SIZE - 40.
    ptunnel_packet p{};
    alloc_packet(&p, nullptr, (int32_t)(40 + n));
    uint8_t *b = p.data;
    // Fields not set below stay zero, both checksums among them; client_config sets no_checksum.
    memset(b, 0, 40);
    b[0] = 0x45;
    ptunnel_put16(b + 2, (uint16_t)(40 + n));
    b[8] = 64;
    b[9] = 6;
    memcpy(b + 12, &server_addr, 4);
    memcpy(b + 16, &client_addr, 4);
    ptunnel_put16(b + 20, 443);
    ptunnel_put16(b + 22, ptunnel_get_src_port(ps));
    ptunnel_put32(b + 24, seq);
    ptunnel_debug_info info;
    ptunnel_get_debug_info(ps, &info);
    // Acknowledges everything the endpoint has sent so far: the real TCP connection carries those
    // bytes, so from the endpoint's view none is outstanding.
    ptunnel_put32(b + 28, info.next_seq_number);
    // A data offset of 5 words, which is 20 bytes: no TCP options.
    b[32] = 0x50;
    b[33] = flags;
    if (n) memcpy(b + 40, payload, n);
    receive_outer(ps, &p, received);
  }

  void step() {
    send_due(ps, to_send, [&](const ptunnel_packet &out) {
      const uint8_t *b = out.data;
      if (b[33] & PTUNNEL_SYN) {
        server_seq = 7000000;
        // A SYN uses up one sequence number, so the answer carries 7000000 and the first payload
        // byte is 7000001.
        receive(PTUNNEL_SYN | PTUNNEL_ACK, server_seq++, nullptr, 0);
      } else if (out.size > 40) {
        // Headers never reach the stream. A packet of 40 bytes or fewer, such as a bare
        // acknowledgement, writes nothing and does not move the handshake on.
        if (write(fd, b + 40, (size_t)out.size - 40) != out.size - 40) ADD_FAILURE() << "short write";
        wrote_payload();
      }
    });
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      uint8_t buf[1400];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        // Covers both the end of the stream and a read error; run_until then stops instead of
        // waiting out its time.
        stream_closed = true;
        return;
      }
      if (state == STREAMING) {
        receive(PTUNNEL_PSH | PTUNNEL_ACK, server_seq, buf, (size_t)n);
        server_seq += (uint32_t)n;
      } else {
        // A read can end in the middle of a unit, so handshake bytes gather here until
        // deliver_unit finds a whole one.
        pending.insert(pending.end(), buf, buf + n);
      }
    }
    // Runs even when nothing was read, because a payload written in this step may have changed the
    // state while the next unit was already pending.
    deliver_unit();
  }

  // The endpoint's own payloads drive the handshake. Without a proxy the first write leads to
  // AWAIT_SERVER_HELLO and the one after the hello to STREAMING; with a proxy, one more write and
  // the reply come first. In the other states a write changes nothing.
  void wrote_payload() {
    if (state == SYN_WAIT) state = socks ? AWAIT_PROXY_REPLY : AWAIT_SERVER_HELLO;
    else if (state == PROXY_REPLY_DELIVERED) state = AWAIT_SERVER_HELLO;
    else if (state == SERVER_HELLO_DELIVERED) {
      // The change-cipher-spec is acknowledged here; then bytes pass through.
      state = STREAMING;
      receive(PTUNNEL_ACK, server_seq, nullptr, 0);
      // Bytes that came in behind the hello go out now, before any later read, or the stream would
      // reach the endpoint out of order.
      if (!pending.empty()) {
        receive(PTUNNEL_PSH | PTUNNEL_ACK, server_seq, pending.data(), pending.size());
        server_seq += (uint32_t)pending.size();
        pending.clear();
      }
    }
  }

  // The SOCKS4 reply, or the server's three hello records, as one packet.
  void deliver_unit() {
    size_t unit = 0;
    if (state == AWAIT_PROXY_REPLY) {
      unit = 8;
    } else if (state == AWAIT_SERVER_HELLO) {
      // Adds up to three records, each a 5-byte header whose last two bytes hold the length,
      // big-endian. Lengths of 74, 1 and 36 would give 79 + 6 + 41 = 126. It stops early when the
      // next header has not arrived.
      for (int r = 0; r < 3 && unit + 5 <= pending.size(); r++) unit += 5 + (pending[unit + 3] << 8 | pending[unit + 4]);
    } else {
      return;
    }
    // The last condition catches a stream that pauses exactly between records. With 79 bytes
    // pending and a first record of 79, unit is 79 and looks complete, though two records are
    // still to come; below 126 on both counts it waits.
    if (unit == 0 || pending.size() < unit || (state == AWAIT_SERVER_HELLO && unit < 126 && pending.size() < 126))
      return;
    receive(PTUNNEL_PSH | PTUNNEL_ACK, server_seq, pending.data(), unit);
    server_seq += (uint32_t)unit;
    // Whatever follows the unit stays in pending for the next state.
    pending.erase(pending.begin(), pending.begin() + (long)unit);
    state = state == AWAIT_PROXY_REPLY ? PROXY_REPLY_DELIVERED : SERVER_HELLO_DELIVERED;
  }

  // The time limit is checked between steps, and done is asked once more at the end, so a
  // condition met by the last step still counts.
  bool run_until(const std::function<bool()> &done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && !stream_closed && std::chrono::steady_clock::now() < end) step();
    return done();
  }
};

TEST(TunnelServer, RealTcpEchoesEverySize) {
  server s({"--echo"});
  ASSERT_GT(s.port, 0) << s.process.output;
  shim c(s.port, false);
  ASSERT_TRUE(c.run_until([&] { return ptunnel_is_connected(c.ps); })) << s.process.output;
  EXPECT_STREQ(ptunnel_get_peer_id(c.ps), "stand-in-server");
  std::vector<bytes> sent;
  for (size_t size : {20, 100, 1000, 1497, 1498, 1600}) sent.push_back(inner_packet(size, (uint8_t)size));
  // Many small packets queued at once, so that one read can hold several records for receive_outer
  // to split.
  for (int i = 0; i < 40; i++) sent.push_back(inner_packet(20, (uint8_t)i));
  for (auto &b : sent) c.to_send.push_back(b);
  bool all = c.run_until([&] { return c.received.size() >= sent.size(); });
  s.process.pump(200);
  std::string sizes;
  for (auto &r : c.received) sizes += std::to_string(r.size()) + " ";
  ASSERT_TRUE(all) << s.process.output << " received " << sizes;
  // Compares order as well as content.
  EXPECT_EQ(c.received, sent);
  s.process.pump(100);
  EXPECT_NE(s.process.output.find("\"marker\": \"RTCP\""), std::string::npos);
  EXPECT_NE(s.process.output.find("\"peer_id\": \"client-under-test\""), std::string::npos);
  EXPECT_NE(s.process.output.find("\"event\": \"part\""), std::string::npos) << "1,600 bytes went in parts";
}

TEST(TunnelServer, StreamCutAnywhere) {
  // The first run splits the server's stream at fixed offsets, several of them inside the
  // handshake, which exercises the gathering in pending and deliver_unit.
  for (std::vector<std::string> cut : {std::vector<std::string>{"--cut", "1,5,79,80,85,125"},
                                       std::vector<std::string>{"--byte-at-a-time"}}) {
    cut.push_back("--echo");
    server s(cut);
    ASSERT_GT(s.port, 0);
    shim c(s.port, false);
    ASSERT_TRUE(c.run_until([&] { return ptunnel_is_connected(c.ps); })) << s.process.output;
    // Reassembly keeps a record 2 s: a byte at a time, a small one arrives in time.
    bytes b = inner_packet(cut[0] == "--byte-at-a-time" ? 100 : 1000, 3);
    c.to_send.push_back(b);
    bool got = c.run_until([&] { return !c.received.empty(); }, 10000);
    s.process.pump(200);
    ASSERT_TRUE(got) << s.process.output << cut[0];
    EXPECT_EQ(c.received[0], b);
  }
}

TEST(TunnelServer, Socks4ProxyAnswer) {
  {
    server s({"--socks4", "ok", "--echo"});
    shim c(s.port, true);
    ASSERT_TRUE(c.run_until([&] { return ptunnel_is_connected(c.ps); })) << s.process.output;
    s.process.pump(100);
    // The address and port are the proxy_target set in the shim's constructor.
    EXPECT_NE(s.process.output.find("\"port\": 5000, \"addr\": \"10.1.2.3\""), std::string::npos) << s.process.output;
  }
  {
    log_capture logs(DEBUG_LEVEL_WARNING);
    server s({"--socks4", "refuse"});
    shim c(s.port, true);
    // The result is not used: the loop also ends when the server closes the stream, and the
    // expectations below decide.
    c.run_until([&] { return logs.has("Proxy rejected tunnel request (status=91)"); });
    EXPECT_TRUE(logs.has("Proxy rejected tunnel request (status=91)"));
    EXPECT_FALSE(ptunnel_is_connected(c.ps));
  }
}

TEST(TunnelServer, BadRepliesFailTheHandshake) {
  for (auto [option, line] : {std::pair<const char *, const char *>{"--wrong-session", "TLS session ID differs"},
                              {"--bad-hello", "Invalid TLS Server Hello (message_type=9, session_id_len=32)"}}) {
    // Set up before the shim exists, so the warning is captured however early it comes.
    log_capture logs(DEBUG_LEVEL_WARNING);
    server s({option});
    shim c(s.port, false);
    c.run_until([&] { return logs.has(line); });
    EXPECT_TRUE(logs.has(line)) << option;
    EXPECT_FALSE(ptunnel_is_connected(c.ps));
  }
}

// The UDP transport's part: each outer packet's bytes after the IPv4 and
// UDP headers go out as one datagram; a datagram comes back with those 28
// bytes rebuilt.
struct udp_relay {
  ptunnel *ps;
  int fd;
  sockaddr_in to;
  std::deque<bytes> to_send;
  std::vector<bytes> received;

  explicit udp_relay(int port) : to(loopback(port)) {
    ptunnel_callbacks cbs{alloc_packet, free_packet, nullptr};
    ps = ptunnel_create_no_reassembly(&cbs);
    ptunnel_config c = client_config(PTUNNEL_TYPE_UDP, "udp-client");
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ptunnel_init(ps, &c);
  }
  ~udp_relay() {
    close(fd);
    ptunnel_destroy(ps);
  }

  void step() {
    send_due(ps, to_send, [&](const ptunnel_packet &out) {
      // 28 is 20 bytes of IPv4 header and 8 of UDP header.
      sendto(fd, out.data + 28, (size_t)out.size - 28, 0, (sockaddr *)&to, sizeof to);
    });
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) return;
    uint8_t datagram[2048];
    ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    // alloc_packet would give no buffer for a larger packet, so such a datagram is dropped here,
    // like an empty one.
    if (n <= 0 || n + 28 > TUNNELLED_PACKET_SIZE) return;
    ptunnel_packet in{};
    alloc_packet(&in, nullptr, (int32_t)(n + 28));
    uint8_t *b = in.data;
    memset(b, 0, 28);
    b[0] = 0x45;
    ptunnel_put16(b + 2, (uint16_t)(n + 28));
    b[8] = 64;
    b[9] = 17;
    memcpy(b + 12, &server_addr, 4);
    memcpy(b + 16, &client_addr, 4);
    ptunnel_put16(b + 20, 443);
    ptunnel_put16(b + 22, ptunnel_get_src_port(ps));
    // The UDP length counts its own 8-byte header: a 100-byte datagram gives 108 here and 128 in
    // the IPv4 length.
    ptunnel_put16(b + 24, (uint16_t)(n + 8));
    memcpy(b + 28, datagram, (size_t)n);
    receive_outer(ps, &in, received);
  }
  bool run_until(const std::function<bool()> &done, int ms = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) step();
    return done();
  }
};

TEST(TunnelServer, UdpWalksTheMtuAndEchoes) {
  server s({"--udp", "--echo"});
  ASSERT_GT(s.port, 0) << s.process.output;
  udp_relay c(s.port);
  bool up = c.run_until([&] { return ptunnel_is_connected(c.ps); });
  s.process.pump(200);
  ASSERT_TRUE(up) << s.process.output;
  EXPECT_EQ(ptunnel_get_mtu(c.ps), 1500);
  EXPECT_STREQ(ptunnel_get_peer_id(c.ps), "stand-in-server");
  for (const char *line : {"\"client_hello\", \"size\": 576", "\"probe\", \"size\": 850", "\"probe\", \"size\": 1124",
                           "\"probe\", \"size\": 1400", "\"probe\", \"size\": 1500",
                           "\"peer_id\": \"udp-client\", \"mtu\": 1500"})
    EXPECT_NE(s.process.output.find(line), std::string::npos) << line;
  std::vector<bytes> sent;
  for (size_t size : {20, 100, 1000, 1460, 1500, 1600}) sent.push_back(inner_packet(size, (uint8_t)size));
  for (auto &b : sent) c.to_send.push_back(b);
  bool all = c.run_until([&] { return c.received.size() >= sent.size(); });
  s.process.pump(200);
  ASSERT_TRUE(all) << s.process.output;
  EXPECT_EQ(c.received, sent);
  EXPECT_NE(s.process.output.find("\"part\": 1, \"fragments\": 2"), std::string::npos) << "1,500 bytes in two parts";
}

// The stand-in's faults on its echoes: a dropped packet leaves a loss record
// that expires into a loss after 2 s, a packet held behind the next one
// frees its record when it comes late, a repeat is not delivered twice.
TEST(TunnelServer, UdpFaultsGiveLossAndReorderRecords) {
  server s({"--udp", "--echo", "--fault", "drop@2", "--fault", "reorder@4", "--fault", "repeat@6"});
  ASSERT_GT(s.port, 0) << s.process.output;
  udp_relay c(s.port);
  ASSERT_TRUE(c.run_until([&] { return ptunnel_is_connected(c.ps); })) << s.process.output;
  std::vector<bytes> sent;
  // Marks 1 to 8 make the eight equal-sized packets distinguishable in the expected order below.
  for (uint8_t i = 1; i <= 8; i++) sent.push_back(inner_packet(100, i));
  for (auto &b : sent) c.to_send.push_back(b);
  bool seven = c.run_until([&] { return c.received.size() >= 7; });
  qz_time loss_seen = time_internal_clock();  // the dropped packet's record is no younger
  // A condition that is never true keeps the endpoint stepping for the full 300 ms.
  c.run_until([] { return false; }, 300);  // the repeat, and nothing else, still comes
  s.process.pump(200);
  ASSERT_TRUE(seven) << s.process.output;
  for (const char *kind : {"drop", "reorder", "repeat"})
    EXPECT_NE(s.process.output.find(std::string("\"kind\": \"") + kind), std::string::npos) << kind;
  // sent[1] was dropped, sent[3] was held until after sent[4], and sent[5] appears once despite
  // its repeat: seven of the eight.
  std::vector<bytes> expected{sent[0], sent[2], sent[4], sent[3], sent[5], sent[6], sent[7]};
  EXPECT_EQ(c.received, expected);
  ptunnel_stats st;
  ptunnel_get_stats(c.ps, &st);
  EXPECT_EQ(st.reorder_count, 1);
  EXPECT_EQ(st.loss_count, 0) << "not expired yet";

  // Past 2 s on the tunnel's clock the next packet finds the dropped one's
  // record expired.
  ASSERT_TRUE(wait_until([&] { return time_internal_clock() - loss_seen > qz_dur_from_secs(2); }));
  // The expiry shows up in the statistics once another packet arrives, so a ninth is echoed,
  // making eight received.
  c.to_send.push_back(inner_packet(100, 9));
  ASSERT_TRUE(c.run_until([&] { return c.received.size() >= 8; })) << s.process.output;
  ptunnel_get_stats(c.ps, &st);
  EXPECT_EQ(st.loss_count, 1);
  EXPECT_EQ(st.lost_bytes, 103) << "the item's 3 bytes and its 100";
}

}  // namespace
