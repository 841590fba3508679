/*
 * Runs the socket luffs and gaffs against real loopback sockets, with the test, a python3 process
 * or a second luff as the peer. The Sockets fixture owns a loop that moves only when a test steps
 * it, so callbacks run inside run_until or an explicit step. An owner object passed as callback
 * argument records what the loop reported. Destroyed luffs are freed by a deferred callback, so
 * the fixture runs outstanding work before it destroys the loop. Separate tests cover the error
 * stack and a loop that ends with destroys still queued.
 */
#include "base/qzloop/qzloop_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/private_netns.h"
#include "tests/support/test_process.h"

namespace {

// Port 0 asks the kernel to pick a free port when the address is bound.
qz_sock_addr loopback(uint16_t port) {
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, htonl(INADDR_LOOPBACK), port);
  return a;
}

// A plain listening socket owned by the test, on a port the kernel picks.
struct listener {
  int fd = -1;
  uint16_t port = 0;
  // The port is read back after binding, because only then has the kernel replaced the 0 with a
  // real one.
  listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    qz_sock_addr a = loopback(0);
    bind(fd, qz_sock_addr_get_sockaddr(&a), qz_sock_addr_get_sockaddr_size(&a));
    listen(fd, 4);
    socklen_t len = sizeof(a);
    getsockname(fd, qz_sock_addr_get_sockaddr_mutable(&a), &len);
    port = qz_sock_addr_get_port(&a);
  }
  // Blocks without stepping the loop. That works because the kernel completes the loopback
  // handshake by itself once the luff's connect has begun.
  int accept_one() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  ~listener() { close(fd); }
};

// Records what a luff reports. The luff holds a plain pointer to it, so it has to outlive the
// callbacks.
struct owner {
  std::vector<int> events;
  int reads = 0;
  int writes = 0;
  std::function<void(qzloop_luff *)> on_read;
  // Counts the call before running on_read, so a test sees the wakeup even when the hook destroys
  // the luff.
  static void read_cb(qzloop_luff *l, void *a) {
    auto *o = static_cast<owner *>(a);
    o->reads++;
    if (o->on_read) o->on_read(l);
  }
  static void write_cb(qzloop_luff *, void *a) { static_cast<owner *>(a)->writes++; }
  static void event_cb(qzloop_luff *, int e, void *a) { static_cast<owner *>(a)->events.push_back(e); }
};

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS); }
  void TearDown() override {
    // Lets deferred destroys run while the loop still exists, so sockets closed at the end of a
    // test are freed here.
    qzloop_run_outstanding(loop, 10, nullptr);
    qzloop_destroy(loop);
  }
  // Steps until the condition holds; bounded so a fault fails instead of hanging.
  bool run_until(const std::function<bool()> &done) {
    // The condition is tested before each step, so one that already holds costs no step, and the
    // wait ends after 200 steps at the latest.
    for (int i = 0; i < 200; i++) {
      if (done()) return true;
      qzloop_step(loop, 50);
    }
    return false;
  }
  // Callbacks are set after the connect has started, which loses no event: events are delivered
  // only when the loop steps.
  qzloop_luff *connect_to(uint16_t port, owner *o, const qzloop_luff_options *options = nullptr) {
    qzloop_luff *l = nullptr;
    qz_sock_addr a = loopback(port);
    EXPECT_EQ(qzloop_luff_socket_tcp_client_create(loop, &l, &a, options), ERROR_SUCCESS);
    if (l) qzloop_luff_set_callbacks(l, owner::read_cb, nullptr, owner::event_cb, o);
    return l;
  }
  qzloop *loop = nullptr;
};

// Ten pushes into room for eight drop the oldest two, so codes 10 down to 3 come back and then the
// stack is empty.
TEST(ErrorStack, KeepsNewestEightAndPopsNewestFirst) {
  qzloop_error_stack s;
  qzloop_luff_error_stack_init(&s);
  for (int i = 1; i <= 10; i++) {
    qzloop_error_record r{};
    r.code = i;
    qzloop_luff_error_stack_push_internal(&s, &r);
  }
  qzloop_error_record r;
  for (int want = 10; want >= 3; want--) {
    ASSERT_EQ(qzloop_luff_error_stack_pop_internal(&s, &r), ERROR_SUCCESS);
    EXPECT_EQ(r.code, want);
  }
  EXPECT_EQ(qzloop_luff_error_stack_pop_internal(&s, &r), ERROR_NO_DATA);
  // The push takes its code from errno, so the test plants one. The record then holds "recv()" as
  // its call and a text starting with "recv(): ".
  errno = ECONNRESET;
  qzloop_luff_error_stack_push_internal_errno(&s, "recv");
  ASSERT_EQ(qzloop_luff_error_stack_pop_internal(&s, &r), ERROR_SUCCESS);
  EXPECT_STREQ(r.call, "recv()");
  EXPECT_EQ(r.code, ECONNRESET);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(r.text).rfind("recv(): ", 0), 0u);
  EXPECT_NE(std::string(r.text).find(strerror(ECONNRESET)), std::string::npos);
}

// A python3 echo server as the peer: echoes until our end of stream, then closes.
const char *const kEchoScript =
    "import socket,sys\n"
    "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "c,_=s.accept()\n"
    "while True:\n"
    "  d=c.recv(65536)\n"
    "  if not d: break\n"
    "  c.sendall(d)\n"
    "c.close()\n";

// The script prints its port once it is listening, so seeing the newline means that a connect will
// be accepted. If python3 doesn't start, port stays 0 and the test stops with a message.
struct python_echo : test_process {
  uint16_t port = 0;
  python_echo() : test_process({"python3", "-c", kEchoScript}) {
    if (wait_for("\n")) port = static_cast<uint16_t>(atoi(output.c_str()));
  }
};

// Takes a stream through its whole life: connect, names, a transfer larger than one buffer,
// half-close, end of stream, and the answers after both directions have ended.
TEST_F(Sockets, EchoThroughAPythonPeerThenCleanClose) {
  python_echo peer;
  ASSERT_GT(peer.port, 0) << "python3 echo server did not start";
  owner o;
  std::string got;
  bool ended = false;
  // Reads until something other than success, so each wakeup drains what has arrived. Would-block
  // simply ends the loop; only ERROR_NOT_CONNECTED marks the end of the stream.
  o.on_read = [&](qzloop_luff *l) {
    char buf[256];
    size_t n = 0;
    error_code err;
    while ((err = qzloop_luff_read(l, buf, sizeof(buf), &n)) == ERROR_SUCCESS) got.append(buf, n);
    if (err == ERROR_NOT_CONNECTED) {
      ended = true;
      EXPECT_EQ(n, 0u);
    }
  };
  qzloop_luff *l = connect_to(peer.port, &o);
  ASSERT_TRUE(l);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  char id[128];
  ASSERT_EQ(qzloop_luff_get_dest_id(l, id, sizeof(id)), ERROR_SUCCESS);
  EXPECT_EQ(std::string(id), "tcp:{127.0.0.1:" + std::to_string(peer.port) + "}");
  qz_sock_addr local;
  ASSERT_EQ(qzloop_luff_get_sock_name(l, &local), ERROR_SUCCESS);
  EXPECT_EQ(qz_sock_addr_get_family(&local), AF_INET);
  EXPECT_NE(qz_sock_addr_get_port(&local), 0);

  std::string message(100000, 'q');
  // The repeating alphabet makes most lost, doubled or shifted pieces visible in the final
  // comparison, which a run of one letter would hide unless the length changed.
  for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<char>('a' + i % 26);
  size_t sent = 0;
  // A write may take only part of the message or none, so sent moves on by what was accepted. The
  // steps in between also run on_read, which drains the echo; otherwise both sides could stall on
  // full buffers.
  ASSERT_TRUE(run_until([&] {
    size_t w = 0;
    if (sent < message.size() &&
        qzloop_luff_write(l, message.data() + sent, message.size() - sent, &w) == ERROR_SUCCESS)
      sent += w;
    return sent == message.size();
  }));
  // Ends only our sending side. The script then receives an empty result, leaves its loop and
  // closes, which is what sets ended.
  ASSERT_EQ(qzloop_luff_shutdown_write(l), ERROR_SUCCESS);
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_EQ(got, message);
  // Starts at 1 so that the check for 0 shows that the read resets the count even when it refuses.
  size_t n = 1;
  char buf[8];
  EXPECT_EQ(qzloop_luff_read(l, buf, sizeof(buf), &n), ERROR_NOT_CONNECTED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qzloop_luff_write(l, "x", 1, &n), ERROR_NOT_CONNECTED);
  // Kinds lack these operations.
  bool b;
  pktbuf *p;
  EXPECT_EQ(qzloop_luff_set_bool_parameter(l, QZLOOP_LUFF_BOOL_CORK, true), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_FAST_OPEN_USED, &b), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzloop_luff_read_pktbuf(l, &p), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzloop_luff_accept(l, nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzloop_luff_destroy(l), ERROR_SUCCESS);
}

// A refused connect must give one error event, close both directions and leave the errno in a
// record.
TEST_F(Sockets, RefusedConnectGivesErrorEventAndRecord) {
  // A port bound but not listening refuses, and stays ours meanwhile.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  qz_sock_addr a = loopback(0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(held, qz_sock_addr_get_sockaddr(&a), qz_sock_addr_get_sockaddr_size(&a)), 0);
  ASSERT_EQ(getsockname(held, qz_sock_addr_get_sockaddr_mutable(&a), &len), 0);
  // Holds the port until the test ends, also when an assertion returns early.
  std::unique_ptr<int, void (*)(int *)> closer(&held, [](int *fd) { close(*fd); });
  owner o;
  qzloop_luff *l = connect_to(qz_sock_addr_get_port(&a), &o);
  ASSERT_TRUE(l);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_ERROR});
  size_t n;
  char buf[4];
  EXPECT_EQ(qzloop_luff_read(l, buf, sizeof(buf), &n), ERROR_NOT_CONNECTED);
  EXPECT_EQ(qzloop_luff_write(l, "x", 1, &n), ERROR_NOT_CONNECTED);
  qzloop_error_record r;
  ASSERT_EQ(qzloop_luff_error_stack_pop(l, &r), ERROR_SUCCESS);
  // The errno push adds the parentheses to the call name; compare the bare "send" of a text record
  // in the next test.
  EXPECT_STREQ(r.call, "connect()");
  EXPECT_EQ(r.code, ECONNREFUSED);
  qzloop_luff_error_stack_dump(l, DEBUG_BASE, DEBUG_LEVEL_INFO);
  qzloop_luff_destroy(l);
}

// The directions close independently: the peer's end of stream stops reading only, and a later
// zero-length write stops writing.
TEST_F(Sockets, PeerEndsSendingZeroWriteDisconnects) {
  listener server;
  owner o;
  qzloop_luff *l = connect_to(server.port, &o);
  int peer = server.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  shutdown(peer, SHUT_WR);
  size_t n = 0;
  char buf[8];
  // Reads directly, not from the callback, until the end of stream has arrived; before that the
  // read answers ERROR_TRY_AGAIN.
  ASSERT_TRUE(run_until([&] { return qzloop_luff_read(l, buf, sizeof(buf), &n) == ERROR_NOT_CONNECTED; }));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qzloop_luff_read(l, buf, sizeof(buf), &n), ERROR_NOT_CONNECTED);
  // Writing still works after the peer's end of stream.
  ASSERT_EQ(qzloop_luff_write(l, "abc", 3, &n), ERROR_SUCCESS);
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 3);
  // A zero-length write marks the stream disconnected.
  EXPECT_EQ(qzloop_luff_write(l, "", 0, &n), ERROR_NOT_CONNECTED);
  // Refused because of the flag set by the empty write, although the kernel connection could still
  // carry data.
  EXPECT_EQ(qzloop_luff_write(l, "abc", 3, &n), ERROR_NOT_CONNECTED);
  qzloop_error_record r;
  ASSERT_EQ(qzloop_luff_error_stack_pop(l, &r), ERROR_SUCCESS);
  EXPECT_STREQ(r.call, "send");
  EXPECT_STREQ(r.text, "disconnected");
  qzloop_luff_destroy(l);
  close(peer);
}

// A luff may be destroyed from inside its own callback. The memory has to survive until that
// callback returns, and no further callback may follow.
TEST_F(Sockets, DestroyFromOwnReadCallbackIsDeferred) {
  listener server;
  owner o;
  ASSERT_TRUE(connect_to(server.port, &o));
  int peer = server.accept_one();
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  // Destroys without reading, so the four bytes stay in the socket and would cause another wakeup
  // if the luff were still being served.
  o.on_read = [&](qzloop_luff *self) { EXPECT_EQ(qzloop_luff_destroy(self), ERROR_SUCCESS); };
  ASSERT_EQ(send(peer, "data", 4, 0), 4);
  ASSERT_TRUE(run_until([&] { return o.reads > 0; }));
  // Still readable, but the owner hears nothing more; the luff is freed by
  // the deferred callback (the address sanitizer checks the rest).
  for (int i = 0; i < 3; i++) qzloop_step(loop, 0);
  EXPECT_EQ(o.reads, 1);
  close(peer);
}

// Checks how setting callbacks changes the watched readiness: a read callback turns reading on, a
// missing callback turns its direction off, and a write callback does not by itself turn writing
// on.
TEST_F(Sockets, SetCallbacksLeavesWritingToTheOwner) {
  listener server;
  owner o;
  qzloop_luff *l = connect_to(server.port, &o);
  int peer = server.accept_one();
  ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
  auto *s = reinterpret_cast<qzloop_socket_luff *>(l);
  // The connect watched for writability; with the event delivered, only the reading that came with
  // the read callback is left.
  EXPECT_EQ(s->waitable.interest, QZLOOP_READABLE);
  qzloop_luff_set_want_write(l, true);
  qzloop_luff_set_callbacks(l, owner::read_cb, owner::write_cb, owner::event_cb, &o);
  // The earlier wish to write survives the new callbacks, because a write callback is present.
  EXPECT_EQ(s->waitable.interest, QZLOOP_READABLE | QZLOOP_WRITABLE);
  ASSERT_TRUE(run_until([&] { return o.writes > 0; }));
  qzloop_luff_set_callbacks(l, nullptr, nullptr, owner::event_cb, &o);
  // With neither callback given, both wishes are cleared, even the writing that was switched on
  // explicitly.
  EXPECT_EQ(s->waitable.interest, 0);
  qzloop_luff_destroy(l);
  close(peer);
}

// Covers the acceptor from the first notification to data on an accepted stream, and the
// operations that the accepted side does not offer.
TEST_F(Sockets, AcceptorHandsOutStreams) {
  qzloop_gaff *g = nullptr;
  qz_sock_addr any = loopback(0);
  ASSERT_EQ(qzloop_gaff_tcp_create(loop, &g, &any, 0), ERROR_SUCCESS);
  int waiting = 0;
  // Event 2 is the connected event, which a gaff uses for a waiting connection. Adding the
  // comparison result counts only those.
  qzloop_gaff_set_callback(g, [](qzloop_gaff *, int e, void *a) { *static_cast<int *>(a) += e == 2; }, &waiting);
  qz_sock_addr bound;
  ASSERT_EQ(qzloop_gaff_get_sock_name(g, &bound), ERROR_SUCCESS);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This blocking connect returns without the loop running, since the kernel completes it into the
  // listen queue.
  ASSERT_EQ(connect(c, qz_sock_addr_get_sockaddr(&bound), qz_sock_addr_get_sockaddr_size(&bound)), 0);
  ASSERT_TRUE(run_until([&] { return waiting > 0; }));
  qzloop_luff *l = nullptr;
  ASSERT_EQ(qzloop_gaff_accept(g, &l), ERROR_SUCCESS);
  // The queue is empty again. This answer comes before the output is touched, so l still points to
  // the first stream.
  EXPECT_EQ(qzloop_gaff_accept(g, &l), ERROR_TRY_AGAIN);
  qzloop_error_record r;
  EXPECT_EQ(qzloop_gaff_error_stack_pop(g, &r), ERROR_NOT_SUPPORTED);
  auto *s = reinterpret_cast<qzloop_socket_luff *>(l);
  EXPECT_TRUE(fcntl(s->sockfd, F_GETFD) & FD_CLOEXEC);
  char id[64];
  // The acceptor does not store the peer's address, so there is no destination to print.
  EXPECT_EQ(qzloop_luff_get_dest_id(l, id, sizeof(id)), ERROR_NOT_SUPPORTED);
  owner o;
  std::string got;
  o.on_read = [&](qzloop_luff *self) {
    char buf[16];
    size_t n;
    while (qzloop_luff_read(self, buf, sizeof(buf), &n) == ERROR_SUCCESS) got.append(buf, n);
  };
  // Enables reading as well, so the bytes sent next reach on_read.
  qzloop_luff_set_callbacks(l, owner::read_cb, nullptr, owner::event_cb, &o);
  ASSERT_EQ(send(c, "hello", 5, 0), 5);
  ASSERT_TRUE(run_until([&] { return got == "hello"; }));
  EXPECT_TRUE(o.events.empty());  // accepted streams are open from the start
  qzloop_gaff_set_want_accept(g, false);
  qzloop_luff_destroy(l);
  qzloop_gaff_destroy(g);
  close(c);
}

// A packet pool that counts packets in use, so a leak or a double release shows as a nonzero count
// at the end.
struct pool {
  int taken = 0;
  static pktbuf *alloc(void *u, size_t size) {
    static_cast<pool *>(u)->taken++;
    // Header and data share one allocation, with the data right behind the header, so a single
    // free returns both.
    auto *p = static_cast<pktbuf *>(malloc(sizeof(pktbuf) + size));
    pktbuf_init(p, p + 1, size);
    return p;
  }
  static void release(void *u, pktbuf *p) {
    static_cast<pool *>(u)->taken--;
    free(p);
  }
};

// A plain UDP socket of the test on a port the kernel picked, which waits
// at most 10 s for a datagram (one that never comes fails the test); -1
// when it cannot be made.
int datagram_peer(qz_sock_addr *address) {
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  qz_sock_addr any = loopback(0);
  *address = loopback(0);
  socklen_t len = sizeof(*address);
  timeval patience{10, 0};
  // The address is read back after binding, so the caller receives the port that the kernel chose.
  if (peer < 0 || bind(peer, qz_sock_addr_get_sockaddr(&any), qz_sock_addr_get_sockaddr_size(&any)) != 0 ||
      getsockname(peer, qz_sock_addr_get_sockaddr_mutable(address), &len) != 0 ||
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
    if (peer >= 0) close(peer);
    return -1;
  }
  return peer;
}

// Sends and receives through pool packets, then checks that each packet found its way back to the
// pool, also when the peer has gone.
TEST_F(Sockets, DatagramsCarryPacketsBothWays) {
  // Both ends keep the ports the kernel picked, so no other test can take
  // them in between.
  qz_sock_addr any = loopback(0), peer_addr;
  int peer = datagram_peer(&peer_addr);
  ASSERT_GE(peer, 0);
  pool packets;
  qzloop_luff_options opts{};
  opts.pool = {pool::alloc, pool::release, &packets};
  qzloop_luff *a = nullptr;
  ASSERT_EQ(qzloop_luff_socket_udp_create(loop, &a, &any, &peer_addr, &opts), ERROR_SUCCESS);
  owner oa;
  std::vector<std::string> got;
  oa.on_read = [&](qzloop_luff *self) {
    pktbuf *p = nullptr;
    // Success with a null packet means that nothing is waiting, so both conditions are needed to
    // end the loop.
    while (qzloop_luff_read_pktbuf(self, &p) == ERROR_SUCCESS && p) {
      got.emplace_back(reinterpret_cast<char *>(p->data), pktbuf_size(p));
      // A packet that was read belongs to the reader, which has to return it; the luff itself
      // releases the ones it sends.
      pool::release(&packets, p);
    }
  };
  qzloop_luff_set_callbacks(a, owner::read_cb, nullptr, owner::event_cb, &oa);
  ASSERT_TRUE(run_until([&] { return !oa.events.empty(); }));
  EXPECT_EQ(oa.events, std::vector<int>{QZLOOP_LUFF_EVENT_CONNECTED});
  for (const char *text : {"one", "two"}) {
    pktbuf *p = pool::alloc(&packets, 64);
    memcpy(pktbuf_put(p, strlen(text)), text, strlen(text));
    bool sent = false;
    ASSERT_EQ(qzloop_luff_write_pktbuf(a, p, &sent), ERROR_SUCCESS);
    EXPECT_TRUE(sent);
  }
  // The first datagram names the luff's address; the peer answers there.
  for (const char *text : {"one", "two"}) {
    char buf[16] = {};
    qz_sock_addr from = loopback(0);
    socklen_t from_len = sizeof(from);
    EXPECT_EQ(recvfrom(peer, buf, sizeof buf, 0, qz_sock_addr_get_sockaddr_mutable(&from), &from_len),
              static_cast<ssize_t>(strlen(text)));
    EXPECT_STREQ(buf, text);
    ASSERT_EQ(sendto(peer, text, strlen(text), 0, qz_sock_addr_get_sockaddr(&from), from_len),
              static_cast<ssize_t>(strlen(text)));
  }
  ASSERT_TRUE(run_until([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  // Two packets sent, two received, and those taken for reads that found nothing: all are back.
  EXPECT_EQ(packets.taken, 0);
  EXPECT_EQ(oa.events.size(), 1u);
  // Datagram sockets have no sending side to shut down, so their table leaves this slot empty.
  EXPECT_EQ(qzloop_luff_shutdown_write(a), ERROR_NOT_SUPPORTED);
  // With its peer gone, a datagram to it is refused by the network and dropped.
  close(peer);
  for (int i = 0; i < 3; i++) qzloop_step(loop, 0);
  pktbuf *p = pool::alloc(&packets, 64);
  memcpy(pktbuf_put(p, 1), "x", 1);
  bool sent = false;
  EXPECT_EQ(qzloop_luff_write_pktbuf(a, p, &sent), ERROR_SUCCESS);
  for (int i = 0; i < 3; i++) qzloop_step(loop, 0);
  // The luff released the packet, whether the send was accepted locally or met a refusal.
  EXPECT_EQ(packets.taken, 0);
  qzloop_luff_destroy(a);
}

// Plain reads and writes of a datagram socket whose peer is not listening
// yet: the refusals lose those datagrams only, and once the peer binds its
// port both directions work on the same socket.
// A component that closes its sockets and then its loop at once, as one
// does at a call's end, must not leave them open: their deferred destroys
// run with the loop's end.
TEST(SocketsOfALoopThatEnds, ClosedWithTheLoopWithoutAStep) {
  // fcntl fails on a number that is not open, so this checks a descriptor without using it.
  auto descriptor_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  qz_sock_addr any = loopback(0), peer_addr;
  int peer = datagram_peer(&peer_addr);
  ASSERT_GE(peer, 0);
  // Remembers which descriptors were open, so that the luff's socket can be found as the one that
  // is new after creation.
  std::vector<bool> before(1024);
  for (int n = 0; n < 1024; n++) before[n] = descriptor_open(n);
  qzloop_luff *l = nullptr;
  ASSERT_EQ(qzloop_luff_socket_udp_create(loop, &l, &any, &peer_addr, nullptr), ERROR_SUCCESS);
  int fd = -1;
  for (int n = 0; n < 1024; n++)
    if (!before[n] && descriptor_open(n)) fd = n;
  ASSERT_GE(fd, 0);
  // Only queues the release; the descriptor is still open until the loop runs it, here as part of
  // its own destruction.
  ASSERT_EQ(qzloop_luff_destroy(l), ERROR_SUCCESS);
  EXPECT_TRUE(descriptor_open(fd)) << "closed before the loop stepped";
  // Another callback still queued names what its owner has freed: dropped.
  int *gone = new int(0);
  // If the loop ran this callback while ending, it would write to freed memory. Only the luff's
  // own release may run at that point.
  ASSERT_EQ(qzloop_callback_schedule(loop, [](void *arg) { ++*static_cast<int *>(arg); }, gone), ERROR_SUCCESS);
  delete gone;
  qzloop_destroy(loop);
  EXPECT_FALSE(descriptor_open(fd)) << "the socket outlived its loop";
  close(peer);
}

// Refusals that come back as ICMP errors must cost only the datagrams concerned, and the same luff
// must work once a peer appears.
TEST_F(Sockets, DatagramsSurviveAPeerThatIsNotListeningYet) {
  qz_sock_addr any = loopback(0), peer_addr;
  int peer = datagram_peer(&peer_addr);
  ASSERT_GE(peer, 0);
  close(peer);  // the port is free now: datagrams to it are refused
  qzloop_luff_options opts{};
  qzloop_luff *a = nullptr;
  ASSERT_EQ(qzloop_luff_socket_udp_create(loop, &a, &any, &peer_addr, &opts), ERROR_SUCCESS);
  size_t written = 0, got = 0;
  char buf[16] = {};
  for (int i = 0; i < 3; i++) {
    // The result is ignored on purpose: a send may succeed locally or fail with the refusal of an
    // earlier datagram.
    qzloop_luff_write(a, "lost", 4, &written);
    for (int j = 0; j < 3; j++) qzloop_step(loop, 0);
    // Nothing can have arrived, so success is not expected. What matters is that no refusal is
    // taken for a disconnect.
    EXPECT_NE(qzloop_luff_read(a, buf, sizeof buf, &got), ERROR_NOT_CONNECTED);
  }
  // A new socket takes the same port, because the luff stays connected to that address.
  peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(peer, qz_sock_addr_get_sockaddr(&peer_addr), qz_sock_addr_get_sockaddr_size(&peer_addr)), 0)
      << "the port was taken in between";
  timeval patience{10, 0};  // a datagram that never comes fails the test
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  ASSERT_EQ(qzloop_luff_write(a, "here", 4, &written), ERROR_SUCCESS);
  EXPECT_EQ(written, 4u);
  qz_sock_addr from = loopback(0);
  socklen_t from_len = sizeof(from);
  ASSERT_EQ(recvfrom(peer, buf, sizeof buf, 0, qz_sock_addr_get_sockaddr_mutable(&from), &from_len), 4);
  EXPECT_EQ(std::string(buf, 4), "here");
  ASSERT_EQ(sendto(peer, "back", 4, 0, qz_sock_addr_get_sockaddr(&from), from_len), 4);
  // Steps until the reply is there; a read before that answers ERROR_TRY_AGAIN, which just leads
  // to another step.
  ASSERT_TRUE(run_until([&] { return qzloop_luff_read(a, buf, sizeof buf, &got) == ERROR_SUCCESS && got == 4; }));
  EXPECT_EQ(std::string(buf, 4), "back");
  close(peer);
  qzloop_luff_destroy(a);
}

// Runs three connects to the same fast-open acceptor: without a cookie, with one, and with client
// support switched off.
TEST_F(Sockets, FastOpenSecondConnectCarriesDataInSyn) {
  // The test rewrites a network setting, so it works in a namespace of its own and leaves the
  // host's value alone.
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  auto set_fastopen = [](const char *value) {
    FILE *f = fopen("/proc/sys/net/ipv4/tcp_fastopen", "we");
    ASSERT_TRUE(f);
    fputs(value, f);
    fclose(f);
  };
  // 3 is bit 0 for clients plus bit 1 for servers, so one namespace can play both sides.
  set_fastopen("3");
  qzloop_gaff *g = nullptr;
  qz_sock_addr any = loopback(0);
  ASSERT_EQ(qzloop_gaff_tcp_create(loop, &g, &any, QZLOOP_GAFF_OPTION_FAST_OPEN), ERROR_SUCCESS);
  qz_sock_addr server;
  ASSERT_EQ(qzloop_gaff_get_sock_name(g, &server), ERROR_SUCCESS);
  qzloop_luff_options opts{};
  opts.flags = QZLOOP_LUFF_OPTION_FAST_OPEN;
  for (int round = 0; round < 3; round++) {
    // Round 2: the system no longer lets clients send data in the SYN, so the
    // first write only connects.
    if (round == 2) set_fastopen("2");
    owner o;
    qzloop_luff *l = connect_to(qz_sock_addr_get_port(&server), &o, &opts);
    ASSERT_TRUE(run_until([&] { return !o.events.empty(); }));
    // Only the request for first data has arrived: no connect is under way until the write below.
    EXPECT_EQ(o.events, std::vector<int>{QZLOOP_LUFF_EVENT_INITIAL_WRITE});
    size_t written = 0;
    ASSERT_EQ(qzloop_luff_write(l, "syn!", 4, &written), ERROR_SUCCESS);
    if (round == 2) {
      EXPECT_EQ(written, 0u);
    }
    ASSERT_TRUE(run_until([&] { return o.events.size() == 2; }));
    EXPECT_EQ(o.events[1], QZLOOP_LUFF_EVENT_CONNECTED);
    // In rounds 0 and 2 the first write carried nothing, so the data is sent again now that the
    // connection is up. In round 1 all 4 bytes went with the SYN, and repeating them would double
    // the message.
    if (written == 0) {
      ASSERT_EQ(qzloop_luff_write(l, "syn!", 4, &written), ERROR_SUCCESS);
    }
    qzloop_luff *accepted = nullptr;
    ASSERT_TRUE(run_until([&] { return qzloop_gaff_accept(g, &accepted) == ERROR_SUCCESS; }));
    std::string got;
    // The accepted luff has no callbacks here, so it is polled directly, adding pieces until all 4
    // bytes are in.
    ASSERT_TRUE(run_until([&] {
      char buf[8];
      size_t n;
      if (qzloop_luff_read(accepted, buf, sizeof(buf), &n) == ERROR_SUCCESS) got.append(buf, n);
      return got.size() >= 4;
    }));
    EXPECT_EQ(got, "syn!");
    // The accepted side knows whether its SYN brought data, so the kernel is asked there and the
    // test need not rely on the written count.
    tcp_info info{};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt(reinterpret_cast<qzloop_socket_luff *>(accepted)->sockfd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    // The first connect only fetches a cookie; the second sends its data with the SYN.
    EXPECT_EQ((info.tcpi_options & TCPI_OPT_SYN_DATA) != 0, round == 1) << "round " << round;
    qzloop_luff_destroy(accepted);
    qzloop_luff_destroy(l);
    // Runs the deferred releases now, so each round starts without the previous round's sockets.
    qzloop_run_outstanding(loop, 5, nullptr);
  }
  qzloop_gaff_destroy(g);
}

}  // namespace
