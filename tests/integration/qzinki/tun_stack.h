#pragma once
// The user-space stack on one side of a TUN device, the kernel on the other:
// packets the stack emits are written to the device, packets the kernel
// routes to the device enter the stack. Everything of the stack runs on the
// test's thread through its loop; kernel peers run on their own threads.
// Loss, reordering and repeats can be injected in either direction.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/qzinki/stack.h"
#include "base/qzinki/tcp_sock.h"
#include "base/qzinki/tcp_stream.h"
#include "base/qzloop/qzloop.h"
#include "tests/support/tun_device.h"

namespace qzinki_bench {

constexpr const char *STACK_ADDRESS = "169.254.192.192";
constexpr const char *KERNEL_ADDRESS = "169.254.192.193";
constexpr const char *SERVER_ADDRESS = "169.254.10.1";

inline uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// What happens to packets in one direction: every drop_every-th is lost,
// every repeat_every-th sent twice, every reorder_every-th held back behind
// the next one.
struct impairment {
  int drop_every = 0;
  int repeat_every = 0;
  int reorder_every = 0;
  uint64_t count = 0;
  std::vector<uint8_t> held;
};

struct events {
  std::vector<int> seen;
  bool has(int e) const {
    for (int x : seen)
      if (x == e) return true;
    return false;
  }
};

inline void record_event(qzink_sock *, qzink_activity_event event, void *argument) {
  static_cast<events *>(argument)->seen.push_back(event);
}

// A kernel TCP listener on the server address; port chosen by the kernel.
// The address need not exist yet.
inline int kernel_listener(uint16_t *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip(SERVER_ADDRESS);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

inline int accept_within(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline void set_timeouts(int s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Steps the loop until done() or the time-out; false on time-out.
inline bool run_loop_until(qzloop *loop, const std::function<bool()> &done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    qzloop_step(loop, 5);
  }
  return true;
}

class tun_stack {
 public:
  std::string skip;
  int fd = -1;
  qzloop *loop = nullptr;
  qzink_stack *stack = nullptr;
  size_t largest_out = 0;
  uint64_t packets_out = 0;
  impairment out_imp, in_imp;
  std::function<void(const uint8_t *, size_t)> on_output;
  // Answers whether the next TCP packet allocation fails.
  std::function<bool()> fail_tcp_alloc;

  bool start(int mtu = 1500) {
    std::string why;
    fd = tun_device::open("qzt0", &why);
    if (fd < 0) {
      skip = "TUN devices are refused here (" + why + ")";
      return false;
    }
    if (!tun_device::configure("qzt0", KERNEL_ADDRESS, STACK_ADDRESS, "169.254.192.192/30", mtu,
                               std::string(SERVER_ADDRESS) + "/32")) {
      ADD_FAILURE() << "configuring the TUN device failed";
      return false;
    }
    return start_on(fd);
  }

  // The stack on any descriptor that carries one IPv4 packet per read and
  // write (a TUN device, or a datagram socket to a bridge).
  bool start_on(int descriptor) {
    fd = descriptor;
    if (qzloop_create(&loop) != ERROR_SUCCESS) return false;
    qzink_stack_params p{};
    p.output = output;
    p.user = this;
    p.loop = loop;
    p.packet_alloc = qzink_stack_default_packet_alloc;
    p.packet_free = qzink_stack_default_packet_free;
    p.tcp_packet_alloc = tcp_alloc;
    p.alloc_context = this;
    if (qzink_stack_create(&p, &stack) != ERROR_SUCCESS) return false;
    uint32_t lo = 0, tun = 0;
    qzink_stack_interface_create(stack, &lo);
    qzink_stack_interface_set_addr_ipv4(stack, lo, ip("127.0.0.1"), ip("255.0.0.0"), false);
    qzink_stack_interface_create(stack, &tun);
    qzink_stack_interface_set_addr_ipv4(stack, tun, ip(STACK_ADDRESS), ip("255.255.255.252"), true);
    return qzloop_waitable_register(loop, fd, 1, QZLOOP_READABLE, readable, this, &waitable_) == ERROR_SUCCESS;
  }

  ~tun_stack() {
    if (loop && fd >= 0) qzloop_waitable_unregister(loop, &waitable_);
    // Deferred destructions run before the stack goes.
    if (loop) step_for(50);
    if (stack) qzink_stack_destroy(stack);
    if (loop) qzloop_destroy(loop);
    if (fd >= 0) close(fd);
  }

  // Destroys a socket and lets its deferred destruction run while the
  // caller's event record still exists.
  void destroy(qzink_sock *s) {
    qzink_sock_destroy(s);
    step_for(20);
  }

  void step_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) qzloop_step(loop, 5);
  }

  // Runs the loop until done() or the time-out; false on time-out.
  bool run_until(const std::function<bool()> &done, int ms) { return run_loop_until(loop, done, ms); }

  qzink_sock *tcp_client(uint16_t port, events *ev, uint32_t flags = 0) {
    qzink_sock_params p{};
    p.kind = QZINK_SOCK_TCP;
    p.flags = flags;
    qz_sock_addr_construct_addr4_port(&p.remote, ip(SERVER_ADDRESS), port);
    qzink_sock *s = nullptr;
    EXPECT_EQ(qzink_sock_create(stack, &p, &s), ERROR_SUCCESS);
    if (s) qzink_sock_set_activity_callback(s, record_event, ev);
    return s;
  }

  // A client connected to a kernel listener; the kernel's end in *accepted.
  qzink_sock *connect_kernel(int listener, uint16_t port, events *ev, int *accepted, uint32_t flags = 0) {
    qzink_sock *s = tcp_client(port, ev, flags);
    qzink_sock_connect(s);
    EXPECT_TRUE(run_until([&] { return ev->has(QZINK_EVENT_CONNECTED); }, 5000));
    *accepted = accept_within(listener, 2000);
    EXPECT_GE(*accepted, 0);
    return s;
  }

  // The kernel's side of the link sees what the stack's output wrote.
  void write_in(impairment &imp, const uint8_t *data, size_t size, bool to_kernel) {
    imp.count++;
    if (imp.drop_every && imp.count % imp.drop_every == 0) return;
    if (imp.reorder_every && imp.count % imp.reorder_every == 0 && imp.held.empty()) {
      imp.held.assign(data, data + size);
      return;
    }
    int copies = imp.repeat_every && imp.count % imp.repeat_every == 0 ? 2 : 1;
    for (int i = 0; i < copies; i++) deliver(data, size, to_kernel);
    if (!imp.held.empty()) {
      std::vector<uint8_t> h;
      h.swap(imp.held);
      deliver(h.data(), h.size(), to_kernel);
    }
  }

 private:
  qzloop_waitable waitable_{};

  void deliver(const uint8_t *data, size_t size, bool to_kernel) {
    if (to_kernel) {
      if (write(fd, data, size) < 0) {
      }
      return;
    }
    pktbuf *p = qzink_stack_default_packet_alloc(nullptr, size);
    memcpy(pktbuf_put(p, size), data, size);
    if (qzink_stack_packet_recv_ipv4(stack, p) != ERROR_SUCCESS) qzink_stack_default_packet_free(nullptr, p);
  }

  static pktbuf *tcp_alloc(void *context, size_t size) {
    auto *self = static_cast<tun_stack *>(context);
    if (self->fail_tcp_alloc && self->fail_tcp_alloc()) return nullptr;
    return qzink_stack_default_packet_alloc(nullptr, size);
  }

  static void output(void *user, qzink_stack *, pktbuf *p) {
    auto *self = static_cast<tun_stack *>(user);
    size_t n = pktbuf_size(p);
    self->largest_out = std::max(self->largest_out, n);
    self->packets_out++;
    if (self->on_output) self->on_output(p->data, n);
    self->write_in(self->out_imp, p->data, n, true);
    qzink_stack_default_packet_free(nullptr, p);
  }

  static void readable(qzloop_waitable *, int64_t, int, int, void *arg) {
    auto *self = static_cast<tun_stack *>(arg);
    uint8_t buffer[65536];
    for (int i = 0; i < 256; i++) {
      ssize_t n = read(self->fd, buffer, sizeof buffer);
      if (n <= 0) return;
      self->write_in(self->in_imp, buffer, static_cast<size_t>(n), false);
    }
  }
};

// The stack's loop on a thread of its own, as in the core, for the object's
// lifetime; owners then run their own loops on the test's thread.
class stack_thread {
 public:
  explicit stack_thread(tun_stack &b) : b_(b) {
    thread_ = std::thread([this] {
      qzink_stack_set_qzloop_thread(b_.stack, pthread_self());
      ready_.store(true, std::memory_order_release);
      while (!stop_) qzloop_step(b_.loop, 5);
    });
    // Owners ask the stack which thread is its own from the start.
    while (!ready_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~stack_thread() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  tun_stack &b_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// The sockets the stack still holds.
inline size_t stack_sockets(qzink_stack *stack) {
  os_recursive_lock_obtain(&stack->lock);
  size_t n = dlist_size(&stack->sockets);
  os_recursive_lock_release(&stack->lock);
  return n;
}

// A Unix datagram socket at `path` that talks to `peer` only.
inline int bound_datagram_socket(const std::string &path, const std::string &peer) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  strncpy(a.sun_path, peer.c_str(), sizeof a.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

// Deterministic bytes so both ends can check what travelled.
inline void fill_pattern(uint8_t *out, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; i++) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<uint8_t>(x >> 56);
  }
}

struct sha256 {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx); }
  void add(const void *d, size_t n) { EVP_DigestUpdate(ctx, d, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
      snprintf(b, sizeof b, "%02x", md[i]);
      s += b;
    }
    return s;
  }
};

// Reads a kernel socket to its end, hashing and counting.
template <class Count>
void read_to_end(int c, sha256 &h, Count &received) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    h.add(buf.data(), static_cast<size_t>(n));
    received += static_cast<size_t>(n);
  }
}

inline std::string pattern_digest(size_t total) {
  sha256 h;
  std::vector<uint8_t> chunk(65536);
  for (size_t off = 0; off < total; off += chunk.size()) {
    size_t n = std::min(chunk.size(), total - off);
    fill_pattern(chunk.data(), n, off);
    h.add(chunk.data(), n);
  }
  return h.hex();
}

// Stack writes `total` bytes, then closes; the kernel reads to the end.
inline void send_to_kernel(tun_stack &b, size_t total, int seconds) {
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  std::string got;
  size_t received = 0;
  std::thread kernel([&] {
    int c = accept_within(listener, seconds * 1000);
    if (c < 0) return;
    set_timeouts(c, seconds);
    sha256 h;
    read_to_end(c, h, received);
    got = h.hex();
    close(c);
  });
  events ev;
  qzink_sock *s = b.tcp_client(port, &ev);
  ASSERT_NE(s, nullptr);
  qzink_sock_connect(s);
  EXPECT_TRUE(b.run_until([&] { return ev.has(QZINK_EVENT_CONNECTED); }, 5000));
  std::vector<uint8_t> chunk(65536);
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (sent < total && std::chrono::steady_clock::now() < end) {
    size_t n = std::min(chunk.size(), total - sent);
    fill_pattern(chunk.data(), n, sent);
    size_t w = 0;
    error_code err = qzink_sock_write(s, chunk.data(), n, &w);
    if (err && err != ERROR_TRY_AGAIN) break;
    sent += w;
    if (w < n) qzloop_step(b.loop, 5);
  }
  EXPECT_EQ(sent, total);
  qzink_sock_close(s);
  b.run_until([&] { return received == total && !got.empty(); }, seconds * 1000);
  kernel.join();
  close(listener);
  EXPECT_EQ(received, total);
  EXPECT_EQ(got, pattern_digest(total));
  b.destroy(s);
}

// The kernel writes `total` bytes and shuts its side; the stack reads to
// the end of the stream.
inline void receive_from_kernel(tun_stack &b, size_t total, int seconds) {
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  ASSERT_GE(listener, 0);
  std::thread kernel([&] {
    int c = accept_within(listener, seconds * 1000);
    if (c < 0) return;
    set_timeouts(c, seconds);
    std::vector<uint8_t> buf(1 << 16);
    size_t off = 0;
    while (off < total) {
      size_t n = std::min(buf.size(), total - off);
      fill_pattern(buf.data(), n, off);
      ssize_t w = send(c, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(c, SHUT_WR);
    char x;
    recv(c, &x, 1, 0);  // until the stack closes too
    close(c);
  });
  events ev;
  qzink_sock *s = b.tcp_client(port, &ev);
  ASSERT_NE(s, nullptr);
  qzink_sock_connect(s);
  sha256 h;
  size_t received = 0;
  bool ended = false;
  std::vector<uint8_t> buf(65536);
  b.run_until(
      [&] {
        for (;;) {
          size_t n = 0;
          error_code err = qzink_sock_read(s, buf.data(), buf.size(), &n);
          h.add(buf.data(), n);
          received += n;
          if (err == ERROR_NOT_CONNECTED && ev.has(QZINK_EVENT_CONNECTED)) ended = true;
          if (err || n == 0) break;
        }
        return ended;
      },
      seconds * 1000);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ev.has(QZINK_EVENT_CLOSED));
  qzink_sock_close(s);
  b.step_for(100);
  kernel.join();
  close(listener);
  EXPECT_EQ(received, total);
  EXPECT_EQ(h.hex(), pattern_digest(total));
  b.destroy(s);
}

}  // namespace qzinki_bench

// Starts the bench in the test's private namespace, or skips the test.
#define START_BENCH(bench, ...)                          \
  QZ_IN_PRIVATE_NETNS_OR_RETURN();                       \
  qzinki_bench::tun_stack bench;                         \
  if (!bench.start(__VA_ARGS__)) {                       \
    if (!bench.skip.empty()) GTEST_SKIP() << bench.skip; \
    FAIL() << "the bench did not start";                 \
  }
