// The TCP engine against a scripted peer: segments are built by hand, the
// engine's packets are read back, and time and the timer are the test's.
#include "base/qzinki/tcp_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/qzinki/ip_checksum.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint32_t PEER_ISS = 0xFFFFFF00u;  // wraps past 2^32 during the tests

uint32_t ip4(const char *t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

struct owner {
  std::vector<std::vector<uint8_t>> sent;
  // Timestamps therefore start at 1000000 ms and not at 0, which the engine would read as an echo
  // that is missing.
  qz_time now = qz_dur_from_secs(1000);
  bool armed = false;
  qz_dur delay = 0;
  tcp_stream_timer_function fn = nullptr;
  void *arg = nullptr;
  std::vector<int> notes;
  std::map<int, std::vector<uint8_t>> cache;
  uint32_t random = 5000;

  bool noted(int n) const {
    for (int x : notes)
      if (x == n) return true;
    return false;
  }
  void fire() {
    ASSERT_TRUE(armed);
    // Cleared before the call, because the handler usually schedules the timer again and
    // schedule_timer below refuses while it is armed. The clock does not move; a test that needs
    // time to pass advances now itself.
    armed = false;
    fn(arg);
  }
};

owner *of(void *o) { return static_cast<owner *>(o); }

// The entries follow the order of the members in tcp_stream_callbacks. The cache stands for what
// an owner remembers about a peer: key 0 the cookie, key 1 the MSS, key 2 the mark that fast open
// is disabled.
const tcp_stream_callbacks callbacks = {
    [](void *o, const uint8_t *p, size_t n) { of(o)->sent.emplace_back(p, p + n); },
    [](void *o) { return of(o)->now; },
    [](void *, void **t) {
      *t = nullptr;
      return ERROR_SUCCESS;
    },
    [](void *o, void *, qz_dur d, tcp_stream_timer_function f, void *a) {
      // Refusing a second schedule shows up an engine that forgets to stop the timer: the old
      // delay would stay, and the check for a doubled one would fail.
      if (of(o)->armed) return ERROR_INVALID_ARGUMENT;
      of(o)->armed = true;
      of(o)->delay = d;
      of(o)->fn = f;
      of(o)->arg = a;
      return ERROR_SUCCESS;
    },
    [](void *o, void *) {
      // An error for an idle timer is what tells tcp_stream_stop_timer that nothing was running.
      if (!of(o)->armed) return ERROR_INVALID_ARGUMENT;
      of(o)->armed = false;
      return ERROR_SUCCESS;
    },
    [](void *, void *) {},
    [](void *o, int n) { of(o)->notes.push_back(n); },
    [](void *o, const uint8_t *c, size_t n) { of(o)->cache[0].assign(c, c + n); },
    [](void *o, uint8_t *c, size_t *n) {
      auto it = of(o)->cache.find(0);
      if (it == of(o)->cache.end()) return ERROR_UNKNOWN;
      memcpy(c, it->second.data(), it->second.size());
      *n = it->second.size();
      return ERROR_SUCCESS;
    },
    [](void *o, uint16_t m) { of(o)->cache[1] = {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8)}; },
    [](void *o, uint16_t *m) {
      auto it = of(o)->cache.find(1);
      if (it == of(o)->cache.end()) return ERROR_UNKNOWN;
      *m = static_cast<uint16_t>(it->second[0] | it->second[1] << 8);
      return ERROR_SUCCESS;
    },
    [](void *o) { of(o)->cache[2] = {0, 0, 0, 0}; },
    [](void *o) { return of(o)->cache.count(2) > 0; },
    [](void *o) { return of(o)->random; },
    1460,
};

struct options {
  uint16_t mss = 0;
  // -1 leaves the option out, since 0 is a valid shift.
  int wscale = -1;
  bool ts = false;
  uint32_t tsval = 0, tsecr = 0;
  std::vector<uint8_t> raw;  // appended as given
};

// One segment from the peer (169.254.10.1:80) to the engine.
std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const options &o = {},
                             const std::string &data = "", int data_offset = -1) {
  std::vector<uint8_t> opt;
  if (o.mss) opt.insert(opt.end(), {2, 4, static_cast<uint8_t>(o.mss >> 8), static_cast<uint8_t>(o.mss)});
  // The leading no-op makes the three-byte option fill a whole word.
  if (o.wscale >= 0) opt.insert(opt.end(), {1, 3, 3, static_cast<uint8_t>(o.wscale)});
  if (o.ts) {
    uint8_t t[12] = {1, 1, 8, 10};
    qzink_put32(t + 4, o.tsval);
    qzink_put32(t + 8, o.tsecr);
    opt.insert(opt.end(), t, t + 12);
  }
  opt.insert(opt.end(), o.raw.begin(), o.raw.end());
  while (opt.size() % 4) opt.push_back(0);
  size_t header = 20 + opt.size();
  std::vector<uint8_t> p(20 + header + data.size());
  uint8_t *t = p.data() + 20;
  qzink_put16(t, 80);
  qzink_put16(t + 2, 40000);
  qzink_put32(t + 4, seq);
  qzink_put32(t + 8, ack);
  // data_offset replaces the true header length in this field alone, so a test can send a header
  // that lies while the rest of the packet stays consistent.
  t[12] = static_cast<uint8_t>((data_offset >= 0 ? data_offset : header / 4) << 4);
  t[13] = flags;
  qzink_put16(t + 14, window);
  if (!opt.empty()) memcpy(t + 20, opt.data(), opt.size());
  memcpy(t + header, data.data(), data.size());
  uint32_t src = ip4("169.254.10.1"), dst = ip4("169.254.192.192");
  size_t len = header + data.size();
  // Computed after all else in the segment is in place, so that a refused segment is refused for
  // its planted fault and not for its checksum.
  qzink_put16(t + 16, qzink_fold(qzink_sum(t, len, qzink_pseudo_sum(src, dst, 6, static_cast<uint32_t>(len)))));
  qzink_write_ipv4_header(p.data(), 0, static_cast<uint16_t>(p.size()), 7, 6, src, dst);
  return p;
}

// The segment as if sent from port 0, its checksum still right.
std::vector<uint8_t> from_port_zero(std::vector<uint8_t> p) {
  uint8_t *t = p.data() + 20;
  size_t len = p.size() - 20;
  qzink_put16(t, 0);
  // The old checksum is itself within the summed bytes and must be zero before the new sum.
  t[16] = t[17] = 0;
  qzink_put16(t + 16, qzink_fold(qzink_sum(t, len, qzink_pseudo_sum(ip4("169.254.10.1"), ip4("169.254.192.192"), 6,
                                                                       static_cast<uint32_t>(len)))));
  return p;
}

tcp_current_segment parse(const std::vector<uint8_t> &p) {
  tcp_current_segment s;
  // EXPECT and not ASSERT, as the latter returns without a value and cannot stand in a function
  // that returns one.
  EXPECT_EQ(tcp_stream_current_segment_init(p.data(), p.size(), &s), 0);
  return s;
}

int input(tcp_stream *t, const std::vector<uint8_t> &p) { return qzink_tcp_stream_input(t, p.data(), p.size()); }

struct engine {
  owner o;
  tcp_stream *t = nullptr;
  qz_sock_addr local{}, remote{};

  explicit engine(bool fast_open = false, const tcp_stream_callbacks *with = &callbacks) {
    t = tcp_stream_create_tcp_stream(with, &o, fast_open);
    qz_sock_addr_construct_addr4_port(&local, ip4("169.254.192.192"), 40000);
    qz_sock_addr_construct_addr4_port(&remote, ip4("169.254.10.1"), 80);
  }
  ~engine() { tcp_stream_delete_tcb(t); }

  // Connects and completes the handshake; the peer's window and options.
  void establish(uint16_t window = 65535, options peer = {1460, 7, true, 100, 0, {}}) {
    qzink_tcp_stream_connect(t, &local, &remote);
    ASSERT_EQ(o.sent.size(), 1u);
    tcp_current_segment syn = parse(o.sent.back());
    // The peer echoes the timestamp of the SYN just read, which gives the engine a usable
    // round-trip sample and a valid answer.
    if (peer.ts) peer.tsecr = syn.tsval;
    ASSERT_EQ(input(t, segment(PEER_ISS, syn.seq + 1, TCP_FLAG_SYN | TCP_FLAG_ACK, window, peer)), 0);
    ASSERT_EQ(t->state, TCP_STREAM_ESTABLISHED);
    // Drops the SYN and whatever the handshake's end sent, so that tests count packets from zero.
    o.sent.clear();
  }
  uint32_t rcv() const { return t->rcv_nxt; }
  // The value 200 is newer than the handshake's 100 and so passes the check for old timestamps. On
  // a connection without timestamps the option is left out.
  options ts() const { return options{0, -1, t->timestamps, 200, t->timestamp, {}}; }
};

TEST(TcpStream, SynWindowsAreNeverScaledAndShiftsAreClamped) {
  // Passive: the SYN's window is taken as it stands.
  engine e;
  tcp_stream_listen(e.t, &e.local);
  ASSERT_EQ(input(e.t, segment(PEER_ISS, 0, TCP_FLAG_SYN, 1000, {1460, 7, true, 1, 0, {}})), 0);
  // With the shift of 7 wrongly applied this would be 128000.
  EXPECT_EQ(e.t->snd_wnd, 1000u);
  EXPECT_EQ(e.t->snd_shift, 7);
  // Active, with a shift beyond 14.
  engine a;
  a.establish(3000, {1460, 20, true, 100, 0, {}});
  EXPECT_EQ(a.t->snd_wnd, 3000u);
  EXPECT_EQ(a.t->snd_shift, 14);
  // A later ACK's window is scaled, and 65535 << 14 does not wrap.
  ASSERT_EQ(input(a.t, segment(PEER_ISS + 1, a.t->snd_nxt, TCP_FLAG_ACK, 65535, a.ts())), 0);
  // That is 1073725440, which still fits 32 bits; 14 is the largest shift TCP allows.
  EXPECT_EQ(a.t->snd_wnd, 65535u << 14);
}

TEST(TcpStream, OverlappingSegmentsAreTrimmedAndTheQueueDrains) {
  engine e;
  e.establish();
  uint32_t r = e.rcv();
  // Queued beyond a gap: two entries, the first later covered in part.
  EXPECT_EQ(input(e.t, segment(r + 10, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "KLMNOPQRST")), 12);
  EXPECT_EQ(input(e.t, segment(r + 20, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "UVWXYZ")), 12);
  EXPECT_EQ(input(e.t, segment(r + 4, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "EF")), 12);
  // One byte before rcv.nxt and fifteen new ones: the old byte is cut, the
  // queued entry at r + 4 is wholly covered and the one at r + 10 in part.
  EXPECT_EQ(input(e.t, segment(r - 1, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "#ABCDEFGHIJKLMNO")), 0);
  // The new segment fills up to r + 15. The entry at r + 10 then adds its last five bytes, and the
  // one at r + 20 its six, which makes 26.
  EXPECT_EQ(e.rcv(), r + 26);
  char buf[64] = {};
  size_t n = tcp_stream_read(e.t, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_TRUE(dlist_empty(&e.t->ooo_queue));
  // An old segment is acknowledged and dropped.
  e.o.sent.clear();
  // 14 marks a segment that ends before rcv_nxt. The acknowledgement is still sent, since the peer
  // may have missed the earlier one.
  EXPECT_EQ(input(e.t, segment(r, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "AB")), 14);
  ASSERT_EQ(e.o.sent.size(), 1u);
  EXPECT_EQ(parse(e.o.sent[0]).ack, r + 26);
}

TEST(TcpStream, SameSequenceInTheQueueKeepsTheLonger) {
  engine e;
  e.establish();
  uint32_t r = e.rcv();
  EXPECT_EQ(input(e.t, segment(r + 5, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "xy")), 12);
  EXPECT_EQ(input(e.t, segment(r + 5, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "xyz")), 12);
  // The shorter copy is turned away with 13. Once the gap is filled, r + 5 plus the three bytes of
  // the longest copy gives r + 8.
  EXPECT_EQ(input(e.t, segment(r + 5, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "x")), 13);
  EXPECT_EQ(input(e.t, segment(r, e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts(), "abcde")), 0);
  EXPECT_EQ(e.rcv(), r + 8);
}

TEST(TcpStream, SynInTheWindowResetsWithANotification) {
  engine e;
  e.establish();
  // Sent exactly at rcv_nxt, so the SYN lies inside the window; 10 is the code for this reset.
  EXPECT_EQ(input(e.t, segment(e.rcv(), e.t->snd_nxt, TCP_FLAG_SYN | TCP_FLAG_ACK, 65535, e.ts())), 10);
  EXPECT_EQ(e.t->state, TCP_STREAM_CLOSED);
  EXPECT_TRUE(e.o.noted(TCP_STREAM_NOTIFY_RESET));
  ASSERT_EQ(e.o.sent.size(), 1u);
  EXPECT_TRUE(parse(e.o.sent[0]).flags & TCP_FLAG_RST);
}

TEST(TcpStream, ClosedWindowIsProbedWithBackOff) {
  engine e;
  e.establish(0);
  EXPECT_EQ(qzink_tcp_stream_write(e.t, "hello", 5), 5u);
  // The write is accepted in full though nothing may be sent; the output arms the timer for the
  // probe instead.
  EXPECT_TRUE(e.o.sent.empty());
  ASSERT_TRUE(e.o.armed);
  qz_dur first = e.o.delay;
  e.o.fire();
  ASSERT_EQ(e.o.sent.size(), 1u);
  EXPECT_EQ(parse(e.o.sent[0]).data_length, 1u);
  ASSERT_TRUE(e.o.armed);
  EXPECT_EQ(e.o.delay, 2 * first);
  // The peer still answers with a closed window; probing goes on past the
  // retransmission limit.
  for (int i = 0; i < 20; i++) {
    // The answer does not cover the probe's byte, so that byte stays queued. Later timeouts resend
    // it through the closed-window branch, which counts no retransmissions.
    input(e.t, segment(e.rcv(), e.t->snd_una, TCP_FLAG_ACK, 0, e.ts()));
    e.o.fire();
  }
  EXPECT_EQ(e.t->state, TCP_STREAM_ESTABLISHED);
  // The window opens: the rest goes.
  e.o.sent.clear();
  input(e.t, segment(e.rcv(), e.t->snd_una + 1, TCP_FLAG_ACK, 1000, e.ts()));
  ASSERT_FALSE(e.o.sent.empty());
  // The probe delivered the first of the five bytes.
  EXPECT_EQ(parse(e.o.sent.back()).data_length, 4u);
}

TEST(TcpStream, FinCrossingOursEndsInTimeWaitOnceOursIsAcknowledged) {
  engine e;
  e.establish();
  EXPECT_EQ(qzink_tcp_stream_close(e.t), ERROR_SUCCESS);
  EXPECT_EQ(e.t->state, TCP_STREAM_FIN_WAIT_1);
  // The FIN's own sequence number. Acknowledging up to it covers all that came before the FIN but
  // not the FIN itself, which is how the two cross.
  uint32_t our_fin = e.t->snd_nxt - 1;
  EXPECT_EQ(input(e.t, segment(e.rcv(), our_fin, TCP_FLAG_FIN | TCP_FLAG_ACK, 65535, e.ts())), 0);
  EXPECT_EQ(e.t->state, TCP_STREAM_FIN_WAIT_1);
  // The owner hears of the peer's close only after the stream's own FIN is acknowledged.
  EXPECT_FALSE(e.o.noted(TCP_STREAM_NOTIFY_PEER_CLOSED));
  EXPECT_EQ(input(e.t, segment(e.rcv(), e.t->snd_nxt, TCP_FLAG_ACK, 65535, e.ts())), 0);
  EXPECT_EQ(e.t->state, TCP_STREAM_TIME_WAIT);
  EXPECT_TRUE(e.o.noted(TCP_STREAM_NOTIFY_PEER_CLOSED));
}

TEST(TcpStream, DuplicateAckCountSaturates) {
  engine e;
  e.establish();
  std::string data(4000, 'd');
  tcp_stream_disable_nagle(e.t);
  qzink_tcp_stream_write(e.t, data.data(), data.size());
  for (int i = 0; i < 300; i++) input(e.t, segment(e.rcv(), e.t->snd_una, TCP_FLAG_ACK, 65535, e.ts()));
  // An 8-bit count that wrapped would stand at 44 after 300 duplicates.
  EXPECT_EQ(e.t->dup_acks, 255);
  EXPECT_EQ(e.t->phase, 2u);
}

TEST(TcpStream, MalformedSegmentsAreRefused) {
  engine e;
  e.establish();
  uint32_t r = e.rcv(), a = e.t->snd_nxt;
  struct row {
    const char *what;
    std::vector<uint8_t> packet;
    int result;
  };
  options long_cookie;
  // An option of 19 bytes leaves 17 for the cookie, one more than the limit.
  long_cookie.raw = {34, 19};
  long_cookie.raw.resize(19, 0xab);
  options overrun;
  overrun.raw = {1, 8, 40, 0};  // claims 40 bytes inside a 24-byte header
  std::vector<uint8_t> ip_options = segment(r, a, TCP_FLAG_ACK, 65535);
  // Version 4 with a header length of six words, where the engine takes five.
  ip_options[0] = 0x46;
  std::vector<uint8_t> port_zero = from_port_zero(segment(r, a, TCP_FLAG_ACK, 65535, {}, "z"));
  std::vector<row> rows = {
      {"data offset below 5", segment(r, a, TCP_FLAG_ACK, 65535, {}, "x", 4), 1},
      {"data offset past the segment", segment(r, a, TCP_FLAG_ACK, 65535, {}, "", 15), 1},
      {"fast-open cookie over 16 bytes", segment(r, a, TCP_FLAG_ACK, 65535, long_cookie), 1},
      {"IPv4 options", ip_options, 1},
      {"source port 0", port_zero, 1},
      {"option running past the header", segment(r, a, TCP_FLAG_ACK, 65535, overrun, "ok"), 0},
  };
  // The rows share one connection, so a refused packet that changed its state would disturb those
  // after it. The last row is accepted: the broken option ends the reading of options, and the
  // data is still used.
  for (const auto &row : rows) EXPECT_EQ(input(e.t, row.packet), row.result) << row.what;
  // Just the two bytes of "ok" count; the refused "x" and "z" left no trace.
  EXPECT_EQ(e.rcv(), r + 2);
  // A SYN from port 0 leaves a listener listening, with nothing sent.
  engine l;
  tcp_stream_listen(l.t, &l.local);
  EXPECT_EQ(input(l.t, from_port_zero(segment(PEER_ISS, 0, TCP_FLAG_SYN, 1000))), 1);
  EXPECT_EQ(l.t->state, TCP_STREAM_LISTEN);
  EXPECT_TRUE(l.o.sent.empty());
}

TEST(TcpStream, RetransmissionTimeoutFromFirstSamples) {
  struct row {
    int sample_ms, rto_ms;
  };
  // The 10 ms sample has a variance of 5 ms, raised to the floor of 50, so 10 + 4 * 50 = 210. The
  // 400 ms sample gives 400 + 4 * 200 = 1200. All results lie above the 200 ms minimum, so the
  // clamp plays no part.
  for (row r : {row{10, 210}, row{400, 1200}, row{1, 201}}) {
    tcp_stream_rto e{0, 0, 0, 0, 0, qz_dur_from_secs(1), qz_dur_from_ms(200), qz_dur_from_secs(120)};
    tcp_stream_update_rto(&e, 1000, 0, qz_dur_from_ms(r.sample_ms));
    EXPECT_EQ(qz_dur_to_ms(e.rto), r.rto_ms) << r.sample_ms;
  }
}

TEST(TcpStream, NagleAndCorkHoldTheSmallRemainder) {
  struct row {
    bool nagle, cork;
    std::vector<uint32_t> sizes;
  };
  const row rows[] = {
      {true, false, {1460, 1460}},
      {false, false, {1460, 1460, 80}},
      {false, true, {1460, 1460}},
  };
  for (const row &r : rows) {
    engine e;
    // Without timestamps the full 1460 bytes are left for data, and 3000 splits into 1460, 1460
    // and 80.
    e.establish(65535, {1460, 7, false, 0, 0, {}});
    ASSERT_EQ(e.t->smss, 1460);
    if (!r.nagle) tcp_stream_disable_nagle(e.t);
    if (r.cork) tcp_stream_cork_enable(e.t);
    std::string data(3000, 'n');
    qzink_tcp_stream_write(e.t, data.data(), data.size());
    std::vector<uint32_t> sizes;
    for (auto &p : e.o.sent) sizes.push_back(parse(p).data_length);
    EXPECT_EQ(sizes, r.sizes) << "nagle " << r.nagle << " cork " << r.cork;
    e.o.sent.clear();
    if (r.cork) {
      // Nagle is off in the corked row, so lifting the cork releases the 80 bytes although two
      // segments are still unacknowledged.
      tcp_stream_cork_disable(e.t);
    } else {
      // Acknowledges everything sent. Under Nagle, nothing is then in flight and the remainder may
      // go; with Nagle off there is no remainder, hence the 0 below.
      input(e.t, segment(e.rcv(), e.t->snd_nxt, TCP_FLAG_ACK, 65535));
    }
    uint32_t rest = 0;
    for (auto &p : e.o.sent) rest += parse(p).data_length;
    EXPECT_EQ(rest, r.nagle || r.cork ? 80u : 0u);
  }
}

TEST(TcpStream, FastRetransmitAndNewRenoRecovery) {
  engine e;
  e.establish(65535, {1460, -1, false, 0, 0, {}});
  tcp_stream_disable_nagle(e.t);
  std::string data(8 * 1460, 'r');
  qzink_tcp_stream_write(e.t, data.data(), data.size());
  uint32_t una = e.t->snd_una;
  // Makes sure the initial window let all eight segments out, as the figures below are built on
  // that flight.
  ASSERT_EQ(e.t->snd_nxt - una, 8u * 1460);
  e.o.sent.clear();
  // Segment 1 lost: three duplicates resend it.
  for (int i = 0; i < 3; i++) input(e.t, segment(e.rcv(), una, TCP_FLAG_ACK, 65535));
  ASSERT_EQ(e.o.sent.size(), 1u);
  EXPECT_EQ(parse(e.o.sent[0]).seq, una);
  EXPECT_EQ(e.t->ssthresh, 4u * 1460);
  // ssthresh is half of the eight segments in flight, and cwnd adds three for the segments the
  // duplicates show to have arrived. The next duplicate adds one more.
  EXPECT_EQ(e.t->cwnd, 7u * 1460);
  input(e.t, segment(e.rcv(), una, TCP_FLAG_ACK, 65535));
  EXPECT_EQ(e.t->cwnd, 8u * 1460);
  // A partial acknowledgement resends the next hole.
  e.o.sent.clear();
  // Two segments are covered but not all that was sent before the loss, so recovery goes on with
  // the segment that starts at this number.
  input(e.t, segment(e.rcv(), una + 2 * 1460, TCP_FLAG_ACK, 65535));
  ASSERT_FALSE(e.o.sent.empty());
  EXPECT_EQ(parse(e.o.sent[0]).seq, una + 2 * 1460);
  EXPECT_EQ(e.t->phase, 2u);
  // The full acknowledgement ends recovery.
  input(e.t, segment(e.rcv(), e.t->snd_nxt, TCP_FLAG_ACK, 65535));
  EXPECT_EQ(e.t->phase, 1u);
  // Nothing is in flight after the full acknowledgement, so flight plus one smss is 1460, which is
  // below ssthresh.
  EXPECT_EQ(e.t->cwnd, std::min(e.t->ssthresh, 1460u));
}

TEST(TcpStream, UnacceptableSynAckDrawsAResetAndKeepsSynSent) {
  engine e;
  qzink_tcp_stream_connect(e.t, &e.local, &e.remote);
  e.o.sent.clear();
  // 12345 does not match the SYN that was sent. TCP has the reset take its sequence number from
  // the acknowledgement it refuses, as checked below.
  EXPECT_EQ(input(e.t, segment(PEER_ISS, 12345, TCP_FLAG_SYN | TCP_FLAG_ACK, 65535)), 6);
  EXPECT_EQ(e.t->state, TCP_STREAM_SYN_SENT);
  ASSERT_EQ(e.o.sent.size(), 1u);
  tcp_current_segment rst = parse(e.o.sent[0]);
  EXPECT_TRUE(rst.flags & TCP_FLAG_RST);
  EXPECT_EQ(rst.seq, 12345u);
}

TEST(TcpStream, ClosingWhileConnectingSendsNoFurtherSyn) {
  engine e;
  qzink_tcp_stream_connect(e.t, &e.local, &e.remote);
  ASSERT_EQ(e.o.sent.size(), 1u);
  EXPECT_EQ(qzink_tcp_stream_close(e.t), ERROR_SUCCESS);
  EXPECT_EQ(e.t->state, TCP_STREAM_CLOSED);
  // An abandoned attempt must not go on knocking: its retransmissions would
  // pass for a new connection from the same port.
  EXPECT_FALSE(e.o.armed);
  e.o.sent.clear();
  // fire asserts that the timer is armed, so it is called just in the case where the check above
  // has already failed.
  if (e.o.armed) e.o.fire();
  EXPECT_TRUE(e.o.sent.empty());
}

TEST(TcpStream, PawsRefusesAnOldTimestamp) {
  engine e;
  e.establish();
  options old = e.ts();
  old.tsval = 50;  // older than the handshake's 100
  e.o.sent.clear();
  // Beyond the last acknowledgement, so TS.Recent stays as it was.
  EXPECT_EQ(input(e.t, segment(e.rcv() + 10, e.t->snd_nxt, TCP_FLAG_ACK, 65535, old, "late")), 5);
  EXPECT_EQ(e.o.sent.size(), 1u);
  EXPECT_TRUE(e.t->receive_buffer.is_empty);
}

TEST(TcpStream, FastOpenTimeoutFallsBackToAPlainSynWithTheSameTimestamp) {
  engine e(true);
  // A stored cookie is what makes the connect use fast open. The SYN then waits for the first
  // write, as the single packet with 5 bytes shows.
  e.o.cache[0] = {1, 2, 3, 4, 5, 6, 7, 8};
  qzink_tcp_stream_connect(e.t, &e.local, &e.remote);
  EXPECT_EQ(e.t->state, TCP_STREAM_SYN_SENT_FAST_OPEN);
  EXPECT_TRUE(e.o.noted(TCP_STREAM_NOTIFY_FAST_OPEN));
  qzink_tcp_stream_write(e.t, "first", 5);
  ASSERT_EQ(e.o.sent.size(), 1u);
  tcp_current_segment syn = parse(e.o.sent[0]);
  EXPECT_EQ(syn.data_length, 5u);
  EXPECT_TRUE(syn.has_fast_open);
  // The clock moves on, so the equal timestamps below can come only from the cached value and not
  // from a new reading.
  e.o.now += qz_dur_from_ms(1500);
  e.o.fire();
  ASSERT_EQ(e.o.sent.size(), 2u);
  tcp_current_segment plain = parse(e.o.sent[1]);
  EXPECT_EQ(plain.data_length, 0u);
  EXPECT_FALSE(plain.has_fast_open);
  EXPECT_EQ(plain.tsval, syn.tsval);
  EXPECT_EQ(plain.seq, syn.seq);
  EXPECT_TRUE(e.o.cache.count(2));
  // The handshake completes and the data follows it.
  ASSERT_EQ(input(e.t, segment(PEER_ISS, plain.seq + 1, TCP_FLAG_SYN | TCP_FLAG_ACK, 65535, {1460, 7, false, 0, 0, {}})),
            0);
  ASSERT_FALSE(e.o.sent.empty());
  EXPECT_EQ(parse(e.o.sent.back()).data_length, 5u);
}

// Broken invariants of the engine stop the process with a line naming the
// fault; the states are made by hand, as no peer can bring them about.
TEST(TcpStreamDeathTest, BrokenInvariantsAbortNamingTheFault) {
  // This style runs the test binary anew for each death check, so the child does not inherit a
  // half-copied process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No timestamps: the second case needs the round-trip branch that reads the head of the queue,
  // which a connection with timestamps does not enter.
  const options plain{1460, -1, false, 0, 0, {}};
  // A segment acknowledged to its end but still queued when go-back-N
  // walks the queue.
  EXPECT_DEATH(
      {
        engine e;
        e.establish(65535, plain);
        qzink_tcp_stream_write(e.t, "hello", 5);
        e.t->snd_una = e.t->snd_nxt;
        e.o.fire();
      },
      "event_error: Assert failed: .*: Segment has not been removed from queue");
  // New data acknowledged without timestamps while the queue is empty.
  EXPECT_DEATH(
      {
        engine e;
        e.establish(65535, plain);
        qzink_tcp_stream_write(e.t, "hello", 5);
        while (auto *q = static_cast<queued_segment *>(dlist_pop_front(&e.t->retransmit_queue)))
          tcp_stream_delete_queued_segment(q);
        input(e.t, segment(e.rcv(), e.t->snd_nxt, TCP_FLAG_ACK, 65535));
      },
      "event_error: Assert failed: retransmit_head != NULL: A segment was removed from the retransmission queue "
      "before it was acknowledged");
}

// A peer may acknowledge part of a segment; the rest is resent whole after
// a timeout, and the connection lives on.
TEST(TcpStream, PartlyAcknowledgedSegmentIsResentWholeAfterATimeout) {
  engine e;
  e.establish(65535, {1460, -1, false, 0, 0, {}});
  std::string data(100, 'p');
  qzink_tcp_stream_write(e.t, data.data(), data.size());
  ASSERT_EQ(e.o.sent.size(), 1u);
  uint32_t first = parse(e.o.sent[0]).seq;
  // Covers 40 of the 100 bytes. The segment is kept whole, since entries leave the queue only when
  // acknowledged to their end.
  input(e.t, segment(e.rcv(), first + 40, TCP_FLAG_ACK, 65535));
  EXPECT_EQ(e.t->snd_una, first + 40);
  e.o.sent.clear();
  e.o.fire();
  ASSERT_EQ(e.o.sent.size(), 1u);
  // The resend starts below snd_una; the peer has to cut off the 40 bytes it already holds.
  EXPECT_EQ(parse(e.o.sent[0]).seq, first);
  EXPECT_EQ(parse(e.o.sent[0]).data_length, 100u);
  EXPECT_EQ(e.t->state, TCP_STREAM_ESTABLISHED);
  input(e.t, segment(e.rcv(), first + 100, TCP_FLAG_ACK, 65535));
  EXPECT_TRUE(dlist_empty(&e.t->retransmit_queue));
}

// A timeout with nothing queued and no closed window to probe is reported
// as the fault it would be, and the output is tried again; probing a closed
// window is no fault.
TEST(TcpStream, TimeoutOnAnEmptyQueueIsReportedAndTheOutputRetried) {
  const char *line = "event_error: Assert failed: head_of_queue != NULL: retransmit timeout but retransmit queue is empty";
  {
    log_capture errors(DEBUG_LEVEL_ERROR);
    engine e;
    e.establish(0);
    qzink_tcp_stream_write(e.t, "hello", 5);
    e.o.fire();
    // The one packet is the probe: the handler queues a single byte and returns before it reaches
    // the report.
    EXPECT_EQ(e.o.sent.size(), 1u);
    EXPECT_FALSE(errors.has("head_of_queue")) << "a probe of a closed window";
  }
  log_capture errors(DEBUG_LEVEL_ERROR);
  engine e;
  e.establish();
  // A pending acknowledgement stands for what a failed allocation left
  // unsent.
  e.t->pending = TCP_PENDING_ACK;
  // Called directly, because nothing is in flight and the test does not depend on a timer being
  // armed.
  tcp_stream_retransmit_timeout(e.t);
  EXPECT_EQ(errors.count(line), 1);
  EXPECT_EQ(e.t->state, TCP_STREAM_ESTABLISHED);
  ASSERT_EQ(e.o.sent.size(), 1u) << "the retried output sends the pending acknowledgement";
  EXPECT_EQ(parse(e.o.sent[0]).flags & TCP_FLAG_ACK, TCP_FLAG_ACK);
}

}  // namespace
