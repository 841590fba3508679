// The stack's TCP against the kernel's, across a TUN device in a private
// network namespace.
#include <netinet/tcp.h>
#include <sys/wait.h>

#include <thread>

#include "tests/integration/qzinki/tun_stack.h"

using namespace qzinki_bench;

namespace {

TEST(QzinkiKernelTcp, HandshakeTakesTheKernelsOptions) {
  START_BENCH(b);
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  events ev;
  int c = -1;
  qzink_sock *s = b.connect_kernel(listener, port, &ev, &c);
  tcp_stream *t = qzink_sock_tcp_engine(s);
  // A 1500-byte packet less 20 bytes of IP header and 20 of TCP header leaves 1460. Timestamps
  // take another 12 bytes of each data segment, 10 for the option and 2 of padding, which gives
  // the 1448 checked for smss below.
  EXPECT_EQ(t->peer_mss, 1460);
  EXPECT_TRUE(t->timestamps);
  EXPECT_TRUE(t->window_scaling);
  EXPECT_GT(t->snd_shift, 0);
  EXPECT_EQ(t->smss, 1448);
  // The kernel reads what we send and we read its answer.
  size_t w = 0;
  EXPECT_EQ(qzink_sock_write(s, "ping", 4, &w), ERROR_SUCCESS);
  EXPECT_EQ(w, 4u);
  // The stack has to run before the kernel can have the bytes, since the recv below does not wait.
  b.step_for(50);
  char got[8] = {};
  EXPECT_EQ(recv(c, got, sizeof got, MSG_DONTWAIT), 4);
  EXPECT_STREQ(got, "ping");
  EXPECT_EQ(send(c, "pong!", 5, 0), 5);
  char back[8] = {};
  size_t n = 0;
  // The read is repeated as the stack runs, and success with no bytes does not count as the
  // answer.
  EXPECT_TRUE(b.run_until([&] { return qzink_sock_read(s, back, sizeof back, &n) == ERROR_SUCCESS && n > 0; }, 2000));
  EXPECT_EQ(std::string(back, n), "pong!");
  close(c);
  close(listener);
  b.destroy(s);
}

TEST(QzinkiKernelTcp, FiftyMegabytesEachWayKeepTheirDigest) {
  START_BENCH(b);
  send_to_kernel(b, 50u << 20, 60);
  receive_from_kernel(b, 50u << 20, 60);
}

TEST(QzinkiKernelTcp, TransfersSurviveLossReorderingAndRepeats) {
  struct row {
    // Each number is an interval in packets, and 0 turns that impairment off: a drop of 100 loses
    // one in 100, or 1 %, and 20 loses one in 20, or 5 %.
    int drop, repeat, reorder;
    size_t bytes;
  };
  // 1 % and 5 % loss, then reordering and repeats, in both directions. Without
  // selective acknowledgements 5 % loss is slow, so that row moves less data.
  const row rows[] = {{100, 0, 0, 5u << 20}, {20, 0, 0, 1u << 20}, {0, 7, 5, 5u << 20}, {50, 11, 13, 5u << 20}};
  START_BENCH(b);
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "drop " << r.drop << " repeat " << r.repeat << " reorder " << r.reorder);
    // Whole structs are assigned, so no setting of the previous row stays behind in either
    // direction.
    b.out_imp = impairment{r.drop, r.repeat, r.reorder, 0, {}};
    b.in_imp = impairment{r.drop, r.repeat, r.reorder, 0, {}};
    send_to_kernel(b, r.bytes, 90);
    receive_from_kernel(b, r.bytes, 90);
  }
}

TEST(QzinkiKernelTcp, FailedPacketAllocationsAreRetriedByTheTimer) {
  START_BENCH(b);
  // The first SYN and then every 40th segment find no memory.
  int calls = 0;
  // Calls 1, 40, 80, 120 and so on fail. The final check for more than 80 calls therefore proves
  // that at least three allocations failed, the one for the first SYN among them.
  b.fail_tcp_alloc = [&] { return ++calls == 1 || calls % 40 == 0; };
  send_to_kernel(b, 1u << 20, 60);
  receive_from_kernel(b, 1u << 20, 60);
  EXPECT_GT(calls, 80);
}

TEST(QzinkiKernelTcp, NoPacketAboveFifteenHundredOnAJumboLink) {
  START_BENCH(b, 9000);
  send_to_kernel(b, 4u << 20, 30);
  receive_from_kernel(b, 4u << 20, 30);
  // The upper bound alone would also hold if the stack sent small segments, so the lower bound
  // shows that nearly full packets were in fact sent on the 9000-byte link.
  EXPECT_LE(b.largest_out, 1500u);
  EXPECT_GT(b.largest_out, 1400u);
}

TEST(QzinkiKernelTcp, PausingKernelReaderAndLostWindowUpdate) {
  START_BENCH(b);
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  int small = 4096;
  // Set on the listener before the connection is made, because an accepted socket inherits the
  // buffer size and the handshake already advertises a window based on it. The small buffer lets
  // the window close long before the 2 MiB are sent.
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  events ev;
  int c = -1;
  qzink_sock *s = b.connect_kernel(listener, port, &ev, &c);
  ASSERT_GE(c, 0);
  const size_t total = 2u << 20;
  std::vector<uint8_t> chunk(65536);
  size_t sent = 0;
  // The kernel does not read: its window closes and writes stop.
  b.run_until(
      [&] {
        // A write may take less than it was offered. The pattern is filled from offset sent, so if
        // 20000 of 65536 bytes are taken, the next chunk starts at pattern byte 20000 and the
        // digest still matches.
        size_t n = std::min(chunk.size(), total - sent), w = 0;
        fill_pattern(chunk.data(), n, sent);
        qzink_sock_write(s, chunk.data(), n, &w);
        sent += w;
        return qzink_sock_tcp_engine(s)->snd_wnd == 0;
      },
      10000);
  ASSERT_EQ(qzink_sock_tcp_engine(s)->snd_wnd, 0u);
  // Every window update from now until the reader drains is lost; only
  // the stack's probes can find the window open again.
  b.in_imp.drop_every = 1;
  // Atomic because the reader thread advances it while the loop below polls it.
  std::atomic<size_t> received{0};
  sha256 h;
  std::thread kernel([&] {
    set_timeouts(c, 30);
    read_to_end(c, h, received);
  });
  // The reader starts emptying the buffer in this time, while the updates that would announce the
  // space are being dropped.
  b.step_for(300);
  b.in_imp.drop_every = 0;
  b.run_until(
      [&] {
        if (sent < total) {
          size_t n = std::min(chunk.size(), total - sent), w = 0;
          fill_pattern(chunk.data(), n, sent);
          qzink_sock_write(s, chunk.data(), n, &w);
          sent += w;
          // Closing once the last byte is accepted gives the reader its end of stream. Without it
          // read_to_end would wait until the socket times out.
          if (sent == total) qzink_sock_close(s);
        }
        return received == total;
      },
      30000);
  b.step_for(50);
  // The digest belongs to the reader thread until the join, so it is read after it.
  kernel.join();
  EXPECT_EQ(received, total);
  EXPECT_EQ(h.hex(), pattern_digest(total));
  close(c);
  close(listener);
  b.destroy(s);
}

TEST(QzinkiKernelTcp, CloseFromEitherSideAndReset) {
  START_BENCH(b);
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  // The stack closes: the kernel reads the end of the stream.
  {
    events ev;
    int c = -1;
    qzink_sock *s = b.connect_kernel(listener, port, &ev, &c);
    ASSERT_GE(c, 0);
    EXPECT_EQ(qzink_sock_set_parameter(s, "tcp_stream_close"), ERROR_SUCCESS);
    b.step_for(50);
    char x;
    // Zero means end of stream. Had the FIN not arrived yet, this call would return -1.
    EXPECT_EQ(recv(c, &x, 1, MSG_DONTWAIT), 0);
    close(c);
    b.step_for(50);
    EXPECT_EQ(qzink_sock_tcp_engine(s)->state, TCP_STREAM_TIME_WAIT);
    EXPECT_TRUE(ev.has(QZINK_EVENT_CLOSED));
    b.destroy(s);
  }
  // The kernel closes first: reads end with 8 after the data.
  {
    events ev;
    int c = -1;
    qzink_sock *s = b.connect_kernel(listener, port, &ev, &c);
    ASSERT_GE(c, 0);
    EXPECT_EQ(send(c, "bye", 3, 0), 3);
    close(c);
    ASSERT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_CLOSED); }, 2000));
    char buf[8];
    size_t n = 0;
    // Data that arrived before the FIN stays readable after the CLOSED event: the first read
    // returns the 3 bytes, and the one after it reports the end.
    EXPECT_EQ(qzink_sock_read(s, buf, sizeof buf, &n), ERROR_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(qzink_sock_read(s, buf, sizeof buf, &n), ERROR_NOT_CONNECTED);
    qzink_sock_close(s);
    b.step_for(50);
    EXPECT_EQ(qzink_sock_tcp_engine(s)->state, TCP_STREAM_FIN_WAIT_2);
    b.destroy(s);
  }
  // The kernel aborts: RESET.
  {
    events ev;
    int c = -1;
    qzink_sock *s = b.connect_kernel(listener, port, &ev, &c);
    ASSERT_GE(c, 0);
    // Lingering switched on with a time of zero makes close send a reset in place of the usual
    // FIN.
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c);
    EXPECT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_RESET); }, 2000));
    b.destroy(s);
  }
  close(listener);
}

TEST(QzinkiKernelTcp, KernelConnectsToAStackListener) {
  START_BENCH(b);
  qzink_sock_params p{};
  p.kind = QZINK_SOCK_TCP;
  p.flags = QZINK_SOCK_FLAG_LISTEN;
  // The port goes to the stack as a plain number, while the kernel's address below needs htons.
  // The value from ip() is already in network order and is used unchanged in both.
  qz_sock_addr_construct_addr4_port(&p.local, ip(STACK_ADDRESS), 4242);
  qzink_sock *listener = nullptr;
  ASSERT_EQ(qzink_sock_create(b.stack, &p, &listener), ERROR_SUCCESS);
  events lev;
  qzink_sock_set_activity_callback(listener, record_event, &lev);
  std::atomic<bool> done{false};
  std::string reply;
  // The blocking connect and recv can finish only while the stack is being run, so they need a
  // thread beside the one that steps it.
  std::thread kernel([&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(c, 5);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4242);
    a.sin_addr.s_addr = ip(STACK_ADDRESS);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      send(c, "hello", 5, 0);
      char buf[16];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    close(c);
    done = true;
  });
  qzink_sock *child = nullptr;
  ASSERT_TRUE(b.run_until([&] { return lev.has(QZINK_EVENT_ACCEPTABLE); }, 5000));
  ASSERT_EQ(qzink_sock_accept(listener, &child), ERROR_SUCCESS);
  char buf[16];
  size_t n = 0;
  ASSERT_TRUE(b.run_until([&] { return qzink_sock_read(child, buf, sizeof buf, &n) == ERROR_SUCCESS && n > 0; }, 5000));
  EXPECT_EQ(std::string(buf, n), "hello");
  size_t w = 0;
  EXPECT_EQ(qzink_sock_write(child, "world", 5, &w), ERROR_SUCCESS);
  // The stack is kept running until the thread is done, because joining at once would stop the
  // steps that deliver the reply. The plain string is read after the join.
  EXPECT_TRUE(b.run_until([&] { return done.load(); }, 5000));
  kernel.join();
  EXPECT_EQ(reply, "world");
  b.destroy(child);
  b.destroy(listener);
}

TEST(QzinkiKernelTcp, RefusedConnectionsBothWays) {
  START_BENCH(b);
  // The kernel resets a connect to a port nobody listens on.
  uint16_t port = 0;
  // Opening a listener and closing it again yields a port number on which nobody is listening now.
  int probe = kernel_listener(&port);
  close(probe);
  events ev;
  qzink_sock *s = b.tcp_client(port, &ev);
  qzink_sock_connect(s);
  EXPECT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_RESET); }, 5000));
  b.destroy(s);
  // The stack answers a connect to its unbound port with port unreachable.
  std::atomic<int> error{0};
  std::atomic<bool> done{false};
  std::thread kernel([&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(c, 5);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4343);
    a.sin_addr.s_addr = ip(STACK_ADDRESS);
    // errno is saved before close can change it.
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) error = errno;
    close(c);
    done = true;
  });
  // The limit is longer than the thread's 5-second socket timeout, so a connect that gets no
  // answer still ends and shows up as a wrong error code, not as a hang.
  EXPECT_TRUE(b.run_until([&] { return done.load(); }, 6000));
  kernel.join();
  EXPECT_EQ(error.load(), ECONNREFUSED);
}

}  // namespace

namespace {

// What watch_syns records: data is overwritten by each SYN, while tsvals keeps one entry per SYN
// in sending order, so a retry can be compared with the SYN before it.
struct syn_seen {
  int syns = 0;
  size_t data = 0;       // payload of the last SYN
  uint32_t tsval = 0;    // of the last SYN
  std::vector<uint32_t> tsvals;
};

// Watches the stack's SYNs on their way out.
void watch_syns(tun_stack &b, syn_seen *seen) {
  b.on_output = [seen](const uint8_t *p, size_t size) {
    // 40 bytes is an IPv4 header without options plus the smallest TCP header. Byte 9 is the IP
    // protocol, 6 for TCP, and byte 33 is the flags byte, 13 bytes into a TCP header that starts
    // at 20.
    if (size < 40 || p[9] != 6 || !(p[33] & TCP_FLAG_SYN)) return;
    tcp_current_segment seg;
    if (tcp_stream_current_segment_init(p, size, &seg) != 0) return;
    seen->syns++;
    seen->data = seg.data_length;
    seen->tsvals.push_back(seg.tsval);
  };
}

TEST(QzinkiKernelTcp, FastOpenCookieDataInTheSynAndTheBan) {
  START_BENCH(b);
  // The value is a bit mask: 1 enables Fast Open for clients and 2 for servers, and the kernel's
  // listener needs the server bit.
  ASSERT_TRUE(tun_device::write_file("/proc/sys/net/ipv4/tcp_fastopen", "3"));
  cache *c = nullptr;
  ASSERT_EQ(cache_create(64, &c), ERROR_SUCCESS);
  qzink_stack_set_cache(b.stack, c);
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  // On a listening socket this option enables Fast Open and limits how many such requests may be
  // pending.
  int qlen = 16;
  ASSERT_EQ(setsockopt(listener, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen), 0);
  syn_seen seen;
  watch_syns(b, &seen);
  // First connect: the SYN asks for a cookie; the kernel's is kept with its MSS.
  {
    events ev;
    int k = -1;
    qzink_sock *s = b.connect_kernel(listener, port, &ev, &k, QZINK_SOCK_FLAG_FAST_OPEN);
    // There is no cookie for this pair of addresses yet, so this connect must not offer early
    // data.
    EXPECT_FALSE(ev.has(QZINK_EVENT_FAST_OPEN));
    uint8_t key[QZINK_TCP_CACHE_KEY_MAX];
    size_t n = qzink_tcp_cache_key(&s->local, &s->remote, QZINK_TCP_CACHE_COOKIE, key);
    EXPECT_EQ(n, 14u);
    cache_item *item = nullptr;
    ASSERT_EQ(cache_get(c, key, n, &item), ERROR_SUCCESS);
    EXPECT_GE(cache_item_value(item).length, 4u);
    cache_item_dec_ref(item);
    // The cookie and the MSS are separate entries for the same two endpoints, told apart by the
    // kind that goes into the key. Each successful cache_get is paired with a cache_item_dec_ref.
    n = qzink_tcp_cache_key(&s->local, &s->remote, QZINK_TCP_CACHE_MSS, key);
    ASSERT_EQ(cache_get(c, key, n, &item), ERROR_SUCCESS);
    cache_bytes mss = cache_item_value(item);
    ASSERT_EQ(mss.length, 2u);
    // The two bytes are stored low byte first: 1460 is 0x05B4, so they are 180 and 5, and 180 + 5
    // * 256 = 1460.
    EXPECT_EQ(static_cast<const uint8_t *>(mss.data)[0] | static_cast<const uint8_t *>(mss.data)[1] << 8, 1460);
    cache_item_dec_ref(item);
    close(k);
    b.destroy(s);
  }
  // Second connect: the first write rides in the SYN and the kernel reads it.
  {
    events ev;
    qzink_sock *s = b.tcp_client(port, &ev, QZINK_SOCK_FLAG_FAST_OPEN);
    qzink_sock_connect(s);
    // With a cookie cached, this event arrives before the connection exists and marks the point
    // where a write can still supply data for the SYN. Waiting for CONNECTED first would miss it.
    ASSERT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_FAST_OPEN); }, 2000));
    size_t w = 0;
    EXPECT_EQ(qzink_sock_write(s, "early data", 10, &w), ERROR_SUCCESS);
    ASSERT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_CONNECTED); }, 5000));
    EXPECT_EQ(seen.data, 10u);
    int k = accept_within(listener, 2000);
    ASSERT_GE(k, 0);
    char buf[16] = {};
    set_timeouts(k, 2);
    EXPECT_EQ(recv(k, buf, sizeof buf, 0), 10);
    EXPECT_STREQ(buf, "early data");
    bool fast = false;
    EXPECT_EQ(qzink_sock_get_bool_parameter(s, 2, &fast), ERROR_SUCCESS);
    EXPECT_TRUE(fast);
    close(k);
    b.destroy(s);
  }
  // A data SYN that is lost: a plain SYN with the same TSval, then a ban.
  {
    events ev;
    qzink_sock *s = b.tcp_client(port, &ev, QZINK_SOCK_FLAG_FAST_OPEN);
    qzink_sock_connect(s);
    ASSERT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_FAST_OPEN); }, 2000));
    // Emptied so that the first two entries are the SYN carrying data and its retry.
    seen.tsvals.clear();
    // Every outgoing packet is dropped for the length of the write, which sends the SYN with the
    // data. The impairment is lifted before the stack runs on, or the plain retry would be lost as
    // well.
    b.out_imp = impairment{1, 0, 0, 0, {}};
    size_t w = 0;
    EXPECT_EQ(qzink_sock_write(s, "lost data", 9, &w), ERROR_SUCCESS);
    b.out_imp = impairment{};
    ASSERT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_CONNECTED); }, 5000));
    ASSERT_GE(seen.tsvals.size(), 2u);
    EXPECT_EQ(seen.tsvals[0], seen.tsvals[1]);
    EXPECT_EQ(seen.data, 0u);
    int k = accept_within(listener, 2000);
    ASSERT_GE(k, 0);
    char buf[16] = {};
    set_timeouts(k, 2);
    // The 9 bytes lost with the first SYN still arrive, now sent over the established connection.
    EXPECT_EQ(recv(k, buf, sizeof buf, 0), 9);
    close(k);
    b.destroy(s);
    // Banned: the next connect sends a plain SYN.
    events ev2;
    qzink_sock *again = b.tcp_client(port, &ev2, QZINK_SOCK_FLAG_FAST_OPEN);
    qzink_sock_connect(again);
    ASSERT_TRUE(b.run_until([&] { return ev2.has(QZINK_EVENT_CONNECTED); }, 5000));
    // A fresh event record is used, so the FAST_OPEN event of the previous socket cannot be
    // mistaken for one here. The cookie was good enough for that socket, so its absence now shows
    // the ban.
    EXPECT_FALSE(ev2.has(QZINK_EVENT_FAST_OPEN));
    k = accept_within(listener, 2000);
    close(k);
    b.destroy(again);
  }
  close(listener);
  // The stack lets go of the cache before it is destroyed, so it is not left holding a pointer to
  // freed memory.
  qzink_stack_set_cache(b.stack, nullptr);
  cache_destroy(c);
}

}  // namespace
