// The stack's sockets as luffs, against the kernel across a TUN device in a
// private network namespace. The stack runs its loop on a thread of its own,
// as in the core; the owner's loop runs on the test's thread, and every owner
// callback must arrive there.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/qzinki/qzinki_luff.h"
#include "tests/integration/qzinki/tun_stack.h"

using namespace qzinki_bench;

namespace {

// The owner's side of a luff: a loop, plus a record of what the callbacks delivered. The callbacks
// are static and get the owner through their argument, so it must outlive the luffs attached to
// it. Build it on the thread that will step its loop, because that thread is stored as the
// expected one.
struct owner {
  qzloop *loop = nullptr;
  pthread_t thread = pthread_self();
  std::vector<int> events;
  int reads = 0, writes = 0;
  bool foreign_thread = false;
  std::string received;
  bool ended = false;
  error_code read_error = ERROR_SUCCESS;

  owner() { qzloop_create(&loop); }
  ~owner() {
    // Work still queued for this loop, such as the release of a destroyed luff, gets 50 ms to run
    // before the loop goes.
    run_for(50);
    qzloop_destroy(loop);
  }
  void run_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) qzloop_step(loop, 5);
  }
  bool run_until(const std::function<bool()> &done, int ms) { return run_loop_until(loop, done, ms); }
  void check_thread() {
    // The flag is set and not cleared again, so one check at the end of a test covers the
    // callbacks of the whole run.
    if (!pthread_equal(pthread_self(), thread)) foreign_thread = true;
  }
  bool has(int e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

  // Drains the luff until an error or an empty read. Bytes are appended before the error is looked
  // at, so data returned along with an error would still be kept. ERROR_NOT_CONNECTED counts as
  // the end of the stream; another error shows up in read_error alone.
  static void on_read(qzloop_luff *l, void *arg) {
    auto *o = static_cast<owner *>(arg);
    o->check_thread();
    o->reads++;
    char buffer[4096];
    for (;;) {
      size_t n = 0;
      error_code err = qzloop_luff_read(l, buffer, sizeof buffer, &n);
      o->received.append(buffer, n);
      if (err == ERROR_NOT_CONNECTED) o->ended = true;
      if (err) o->read_error = err;
      if (err || n == 0) return;  // an empty datagram queue reads as nothing
    }
  }
  static void on_write(qzloop_luff *, void *arg) {
    auto *o = static_cast<owner *>(arg);
    o->check_thread();
    o->writes++;
  }
  static void on_event(qzloop_luff *, int event, void *arg) {
    auto *o = static_cast<owner *>(arg);
    o->check_thread();
    o->events.push_back(event);
  }
  void attach(qzloop_luff *l, bool want_write = false) {
    // Without want_write no write callback is registered, and writes stays 0 whatever the luff
    // does.
    qzloop_luff_set_callbacks(l, on_read, want_write ? on_write : nullptr, on_event, this);
  }
};

// Takes one record off the luff's error stack, so a second call gives the next one. An empty
// string means that the pop failed.
std::string pop_text(qzloop_luff *l) {
  qzloop_error_record r{};
  if (qzloop_luff_error_stack_pop(l, &r) != ERROR_SUCCESS) return "";
  return r.text;
}

// A stream luff connected to a kernel listener; the kernel's end in accepted.
struct kernel_stream {
  int listener = -1;
  // -1 means there is nothing to close. A test that closes accepted itself must set it back to -1,
  // or the destructor would close that number again, perhaps after it was reused.
  int accepted = -1;
  uint16_t port = 0;
  // Not released by the destructor, which closes just the two descriptors; the test destroys the
  // luff itself.
  qzloop_luff *luff = nullptr;

  // The assertions return from this method only, not from the test, so callers check
  // HasFatalFailure() before they use luff or accepted.
  void open(owner &o, qzink_stack *stack, const qzloop_luff_options *options, bool want_write = false) {
    listener = kernel_listener(&port);
    ASSERT_GE(listener, 0);
    qz_sock_addr to;
    qz_sock_addr_construct_addr4_port(&to, ip(SERVER_ADDRESS), port);
    ASSERT_EQ(qzloop_luff_qzinki_tcp_create_client(o.loop, stack, &luff, nullptr, &to, options, nullptr),
              ERROR_SUCCESS);
    // The owner's loop has not been stepped since the luff was created, so the connected event,
    // which arrives on that loop, cannot come before the callbacks are set.
    o.attach(luff, want_write);
    ASSERT_TRUE(o.run_until([&] { return o.has(QZLOOP_LUFF_EVENT_CONNECTED); }, 5000));
    accepted = accept_within(listener, 2000);
    ASSERT_GE(accepted, 0);
    set_timeouts(accepted, 5);
  }
  ~kernel_stream() {
    if (accepted >= 0) close(accepted);
    if (listener >= 0) close(listener);
  }
};

// Destroys a stream luff and waits out its 3 s until the stack has freed the
// socket and the owner's loop has released the block.
void destroy_stream(owner &o, qzink_stack *stack, qzloop_luff *l) {
  qzloop_luff_destroy(l);
  // Two waits in order: first the stack's own thread drops the socket, with 6 s allowed for a
  // delay of 3 s, then the owner's loop gets 100 ms for its part. It expects no other socket in
  // the stack, since the count must reach 0.
  EXPECT_TRUE(o.run_until([&] { return stack_sockets(stack) == 0; }, 6000));
  o.run_for(100);
}

qz_sock_addr server(uint16_t port) {
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, ip(SERVER_ADDRESS), port);
  return a;
}

TEST(QzinkiLuff, StreamTalksToTheKernelAndSeesItsClose) {
  START_BENCH(b);
  // Declared after the bench, so it is destroyed first: its thread is joined before the bench's
  // destructor steps the same loop.
  stack_thread st(b);
  owner o;
  qzloop_luff_options options{};
  options.flags = QZINK_LUFF_FLAG_NO_DELAY;
  kernel_stream k;
  k.open(o, b.stack, &options);
  if (HasFatalFailure()) return;
  qzloop_luff *l = k.luff;
  int c = k.accepted;
  uint16_t port = k.port;

  char id[128];
  ASSERT_EQ(qzloop_luff_get_dest_id(l, id, sizeof id), ERROR_SUCCESS);
  EXPECT_EQ(std::string(id), "qzink_tcp:{169.254.10.1:" + std::to_string(port) + "}");
  // Starts as true so that the false expected below must have been written by the call.
  bool used = true;
  EXPECT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_FAST_OPEN_USED, &used), ERROR_SUCCESS);
  EXPECT_FALSE(used);
  // A parameter the TCP luff does not have and an attempt to set a read-only one give the same
  // error.
  EXPECT_EQ(qzloop_luff_get_bool_parameter(l, QZLOOP_LUFF_BOOL_TLS_COMPRESSION, &used), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_luff_set_bool_parameter(l, QZLOOP_LUFF_BOOL_FAST_OPEN_USED, true), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_luff_shutdown_write(l), ERROR_NOT_SUPPORTED);

  // Corked, a write waits for the uncork.
  EXPECT_EQ(qzloop_luff_set_bool_parameter(l, QZLOOP_LUFF_BOOL_CORK, true), ERROR_SUCCESS);
  size_t w = 0;
  EXPECT_EQ(qzloop_luff_write(l, "hello", 5, &w), ERROR_SUCCESS);
  EXPECT_EQ(w, 5u);
  o.run_for(100);
  char got[16] = {};
  // MSG_DONTWAIT overrides the 5 s receive time-out of this socket; a negative result means that
  // nothing has arrived after 100 ms of running the loop.
  EXPECT_LT(recv(c, got, sizeof got, MSG_DONTWAIT), 0);
  EXPECT_EQ(qzloop_luff_set_bool_parameter(l, QZLOOP_LUFF_BOOL_CORK, false), ERROR_SUCCESS);
  EXPECT_EQ(recv(c, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  // The kernel answers and closes: the read callback sees the data, then the
  // end of the stream, and the error stack says why.
  EXPECT_EQ(send(c, "world", 5, 0), 5);
  close(c);
  k.accepted = -1;
  // on_read sets ended when a read gives ERROR_NOT_CONNECTED, which follows the five bytes of
  // "world".
  ASSERT_TRUE(o.run_until([&] { return o.ended; }, 5000));
  o.run_for(100);
  EXPECT_EQ(o.received, "world");
  EXPECT_EQ(o.read_error, ERROR_NOT_CONNECTED);
  EXPECT_EQ(pop_text(l), "Connection closed by remote host");
  EXPECT_FALSE(o.foreign_thread);
  destroy_stream(o, b.stack, l);
  st.stop();
}

TEST(QzinkiLuff, ClosedPortGivesAnErrorEventAndReset) {
  START_BENCH(b);
  stack_thread st(b);
  owner o;
  uint16_t port = 0;
  // Opening and closing a listener yields a port number that was free a moment ago, so the kernel
  // answers the SYN with a reset.
  int listener = kernel_listener(&port);
  close(listener);  // nothing listens there now
  qz_sock_addr to = server(port);
  qzloop_luff *l = nullptr;
  ASSERT_EQ(qzloop_luff_qzinki_tcp_create_client(o.loop, b.stack, &l, nullptr, &to, nullptr, nullptr), ERROR_SUCCESS);
  o.attach(l);
  ASSERT_TRUE(o.run_until([&] { return o.has(QZLOOP_LUFF_EVENT_ERROR); }, 5000));
  EXPECT_FALSE(o.has(QZLOOP_LUFF_EVENT_CONNECTED));
  EXPECT_EQ(pop_text(l), "Connection reset by peer");
  EXPECT_FALSE(o.foreign_thread);
  destroy_stream(o, b.stack, l);
  st.stop();
}

// No stack thread is started: the refusals come straight from the create calls, and nothing is
// ever sent to port 80.
TEST(QzinkiLuff, CreationRefusesWhatCannotConnect) {
  START_BENCH(b);
  owner o;
  qzloop_luff *l = nullptr;
  qz_sock_addr to = server(80);
  EXPECT_EQ(qzloop_luff_qzinki_tcp_create_client(o.loop, b.stack, nullptr, nullptr, &to, nullptr, nullptr),
            ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_luff_qzinki_tcp_create_client(o.loop, b.stack, &l, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_ARGUMENT);
  // A local address that is not the interface's.
  qz_sock_addr local;
  qz_sock_addr_construct_addr4_port(&local, ip("10.1.2.3"), 4000);
  EXPECT_EQ(qzloop_luff_qzinki_tcp_create_client(o.loop, b.stack, &l, &local, &to, nullptr, nullptr),
            ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_luff_qzink_udp_client_create(o.loop, b.stack, &l, &local, &to, nullptr, nullptr),
            ERROR_INVALID_ARGUMENT);
  // A refused creation leaves the output pointer untouched and no socket behind in the stack.
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(stack_sockets(b.stack), 0u);
}

TEST(QzinkiLuff, DestroyClosesTheStreamAndFreesTheSocketAfterThreeSeconds) {
  START_BENCH(b);
  stack_thread st(b);
  owner o;
  kernel_stream k;
  // A write callback is registered here so that the later comparison of writes can catch a call
  // made after destruction.
  k.open(o, b.stack, nullptr, true);
  if (HasFatalFailure()) return;
  qzloop_luff *l = k.luff;
  int c = k.accepted;
  size_t w = 0;
  EXPECT_EQ(qzloop_luff_write(l, "last words", 10, &w), ERROR_SUCCESS);
  qzloop_luff_destroy(l);
  auto destroyed = std::chrono::steady_clock::now();
  // Taken before the owner's loop is stepped again, so a callback that runs at any point after the
  // destruction changes one of these counts.
  int reads_then = o.reads, writes_then = o.writes;
  size_t events_then = o.events.size();
  o.run_for(50);
  // The kernel gets the data and the FIN, and its answer and close reach no
  // callback.
  char got[32] = {};
  EXPECT_EQ(recv(c, got, sizeof got, 0), 10);
  EXPECT_STREQ(got, "last words");
  // 0 is an orderly end of the stream; a reset or a time-out would give -1.
  EXPECT_EQ(recv(c, got, sizeof got, 0), 0);
  send(c, "late", 4, MSG_NOSIGNAL);
  close(c);
  k.accepted = -1;
  o.run_for(1900);
  // About 1.95 s have passed since the destruction (50 ms + 1900 ms, plus the short receives),
  // well inside the 3 s.
  EXPECT_EQ(stack_sockets(b.stack), 1u) << "the socket went before its 3 s";
  ASSERT_TRUE(o.run_until([&] { return stack_sockets(b.stack) == 0; }, 3000));
  // The bound is 2900 ms instead of 3000 to leave some tolerance for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - destroyed, std::chrono::milliseconds(2900));
  o.run_for(100);  // the block's release, on the owner's loop
  EXPECT_EQ(o.reads, reads_then);
  EXPECT_EQ(o.writes, writes_then);
  EXPECT_EQ(o.events.size(), events_then);
  EXPECT_FALSE(o.foreign_thread);
  st.stop();
}

TEST(QzinkiLuff, DatagramsBothWaysAndAResetOnTheOwnersLoop) {
  START_BENCH(b);
  stack_thread st(b);
  owner o;
  int k = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ka{};
  ka.sin_family = AF_INET;
  ka.sin_addr.s_addr = ip(SERVER_ADDRESS);
  ASSERT_EQ(bind(k, reinterpret_cast<sockaddr *>(&ka), sizeof ka), 0);
  socklen_t len = sizeof ka;
  // The bind left the port at 0 for the kernel to choose; this reads back the choice, which the
  // luff then connects to.
  getsockname(k, reinterpret_cast<sockaddr *>(&ka), &len);
  set_timeouts(k, 5);
  qz_sock_addr to = server(ntohs(ka.sin_port));
  qzloop_luff *l = nullptr;
  ASSERT_EQ(qzloop_luff_qzink_udp_client_create(o.loop, b.stack, &l, nullptr, &to, nullptr, nullptr), ERROR_SUCCESS);
  o.attach(l);
  size_t w = 0;
  ASSERT_EQ(qzloop_luff_write(l, "datagram one", 12, &w), ERROR_SUCCESS);
  char got[64] = {};
  sockaddr_in from{};
  len = sizeof from;
  ASSERT_EQ(recvfrom(k, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &len), 12);
  EXPECT_STREQ(got, "datagram one");
  EXPECT_EQ(from.sin_addr.s_addr, ip(STACK_ADDRESS));
  // The luff was given no local address, so the source address of its datagram is the way to learn
  // where to reply.
  ASSERT_EQ(sendto(k, "reply", 5, 0, reinterpret_cast<sockaddr *>(&from), len), 5);
  ASSERT_TRUE(o.run_until([&] { return o.received == "reply"; }, 5000));
  EXPECT_EQ(qzloop_luff_get_dest_id(l, got, sizeof got), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qzloop_luff_set_bool_parameter(l, 0, true), ERROR_NOT_SUPPORTED);

  // Re-addressing the interface from another thread resets the socket; the
  // owner hears it once, on its own loop.
  std::thread other(
      [&] { qzink_stack_interface_set_addr_ipv4(b.stack, 1, ip("169.254.192.200"), ip("255.255.255.252"), true); });
  other.join();
  ASSERT_TRUE(o.run_until([&] { return o.has(QZLOOP_LUFF_EVENT_ERROR); }, 5000));
  // Leaves time for a second error event to show up before the count is checked.
  o.run_for(50);
  EXPECT_EQ(std::count(o.events.begin(), o.events.end(), QZLOOP_LUFF_EVENT_ERROR), 1);
  EXPECT_FALSE(o.foreign_thread);
  EXPECT_EQ(qzloop_luff_write(l, "x", 1, &w), ERROR_ADDRESS_NOT_AVAILABLE);

  qzloop_luff_destroy(l);
  // A datagram socket does not have the 3 s wait of a stream, so 2 s are enough here.
  ASSERT_TRUE(o.run_until([&] { return stack_sockets(b.stack) == 0; }, 2000));
  o.run_for(50);
  close(k);
  st.stop();
}

}  // namespace
