// Bulk TCP through the whole tunnel path, each way: a stream of the
// user-space stack, the tunnel engine on real TCP and then on UDP, the
// stand-in tunnel server, its TUN device and a kernel sink or source on
// 169.254.10.1; beside it iperf3 between kernel sockets through a TUN device
// of the same stand-in (the relay's ceiling) and ping's round trip to the
// stack through the whole path, beside ping's through the relay. Each bulk
// row also gives this process's CPU per megabyte, beside the kernel's for
// the same TCP transfer between two namespaces over a veth pair. In a
// private network namespace the program enters by starting itself again
// under unshare(1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/qzloop/qzloop.h"
#include "phone/net/net_luff.h"
#include "phone/net/tunnelif/net_tunnelif.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "tests/integration/qzinki/tun_stack.h"
#include "tests/support/private_netns.h"
#include "tests/support/test_process.h"

using namespace qzinki_bench;

namespace {

constexpr size_t CHUNK = 1 << 16;

void on_tunnel_event(int) {}

uint32_t current_transport = TUNNEL_TRANSPORT_NONE;
double path_mbits[2][2];  // [udp][sending]: for the closing ratios
double path_cpu_per_mb[2][2];  // [udp][sending]: ms of this process's CPU per MB moved

// User and system CPU of the whole process so far, in ms: every thread of
// ours on the path (the stack, the Tunnel thread, the kernel end's socket
// calls and the softirq work charged to them), not the stand-in.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The stand-in with its TUN device, and the engine's tunnel through it.
struct path {
  std::unique_ptr<test_process> server;
  std::string why;

  bool open(uint32_t transport, const char *device) {
    std::vector<std::string> args = {"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--tun",
                                     device, "--quiet", "--connections", "100"};
    if (transport == TUNNEL_TRANSPORT_UDP) args.push_back("--udp");
    server = std::make_unique<test_process>(args);
    if (!server->wait_for("\"listening\"", 200)) return fail("the stand-in tunnel server did not start");
    int port = atoi(server->output.c_str() + server->output.find("\"port\": ") + 8);
    tunnel_selector selector{};
    selector.count = 1;
    selector.order[0] = transport;
    auto &ports = transport == TUNNEL_TRANSPORT_UDP ? selector.ports.udp : selector.ports.real_tcp;
    ports.count = 1;
    ports.ports[0] = static_cast<uint16_t>(port);
    if (!tunnel_init(ip(STACK_ADDRESS), ip("255.255.255.252"), ip(KERNEL_ADDRESS), ip("127.0.0.1"),
                     ip("127.0.0.1"), &selector, 9, nullptr, 0, "bench-client", 5060))
      return fail("tunnel_init refused");
    for (int i = 0; i < 2000 && !tunnel_is_connected(); i++) {
      server->pump(0);
      usleep(5000);
    }
    if (!tunnel_is_connected()) return fail("the tunnel did not connect");
    // From here on the stand-in's output is read all along: a child whose
    // pipe has filled stops in its next write, and the tunnel with it.
    draining = true;
    drain = std::thread([this] {
      while (draining) {
        pollfd p{server->out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::lock_guard<std::mutex> hold(output_lock);
        server->pump(0);
        if (server->eof) break;
      }
    });
    return true;
  }
  bool fail(const char *text) {
    why = text;
    return false;
  }
  // What the stand-in said last, for a run that failed.
  void report(const char *what) {
    std::lock_guard<std::mutex> hold(output_lock);
    size_t from = server->output.size() > 4000 ? server->output.size() - 4000 : 0;
    printf("tunnel_path_bench: %s; the stand-in's last output (%zu bytes in all):\n%s\n", what,
           server->output.size(), server->output.c_str() + from);
  }
  void close() {
    draining = false;
    if (drain.joinable()) drain.join();
    tunnel_stop();
    for (int i = 0; i < 400 && !tunnel_disconnected(); i++) usleep(5000);
    server.reset();
  }
  std::thread drain;
  std::atomic<bool> draining{false};
  std::mutex output_lock;
};

// The path of one transport at a time; the relay goes when a path comes.
std::unique_ptr<path> current_path;

// A TCP stream of the stack into tunnel 0, stepped on this thread.
struct stream {
  qzloop *loop = nullptr;
  qzloop_luff *luff = nullptr;
  bool connected = false, failed = false;
  explicit stream(uint16_t port) {
    qzloop_create(&loop);
    qz_sock_addr to;
    qz_sock_addr_construct_addr4_port(&to, ip(SERVER_ADDRESS), port);
    tunnel_queue_target target{0, TUNNEL_PACKET_DATA};
    if (net_create_luff_tcp(loop, nullptr, &to, nullptr, &target, &luff) != ERROR_SUCCESS) failed = true;
    if (luff) qzloop_luff_set_callbacks(luff, nullptr, nullptr, on_event, this);
    run_loop_until(loop, [this] { return connected || failed; }, 10000);
  }
  ~stream() {
    if (luff) qzloop_luff_destroy(luff);
    for (int i = 0; i < 20; i++) qzloop_step(loop, 5);
    qzloop_destroy(loop);
  }
  static void on_event(qzloop_luff *, int event, void *arg) {
    auto *s = static_cast<stream *>(arg);
    if (event == QZLOOP_LUFF_EVENT_CONNECTED) s->connected = true;
    if (event == QZLOOP_LUFF_EVENT_ERROR) s->failed = true;
  }
  // Moves n bytes each way's owner side; false when the stream stalls.
  bool move(size_t n, bool sending) {
    static std::vector<char> block(CHUNK, 0x5a);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (n > 0 && !failed) {
      size_t done = 0;
      error_code r = sending ? qzloop_luff_write(luff, block.data(), std::min(n, CHUNK), &done)
                             : qzloop_luff_read(luff, block.data(), std::min(n, CHUNK), &done);
      if (r == ERROR_SUCCESS && done > 0) {
        n -= done;
        continue;
      }
      if (r != ERROR_TRY_AGAIN || std::chrono::steady_clock::now() > deadline) return false;
      qzloop_step(loop, 1);
    }
    return !failed;
  }
};

// Kernel sink or source on 169.254.10.1, counting what it moved.
struct kernel_end {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bytes{0};
  std::thread thread;
  explicit kernel_end(bool sink) {
    listener = kernel_listener(&port);
    thread = std::thread([this, sink] {
      int c = accept_within(listener, 10000);
      if (c < 0) return;
      set_timeouts(c, 1);
      std::vector<uint8_t> buf(1 << 18, 0x24);
      while (!stop) {
        ssize_t n = sink ? recv(c, buf.data(), buf.size(), 0) : send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n == 0 && sink) break;
        if (n > 0) bytes += n;
      }
      ::close(c);
    });
  }
  ~kernel_end() {
    stop = true;
    thread.join();
    ::close(listener);
  }
};

void bulk(benchmark::State &state, bool sending) {
  kernel_end kernel(sending);
  stream s(kernel.port);
  if (!s.connected) {
    state.SkipWithError("the stack's stream did not connect through the tunnel");
    return;
  }
  const size_t per_iteration = 1 << 20;
  auto start = std::chrono::steady_clock::now();
  int64_t first = kernel.bytes;
  double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    if (!s.move(per_iteration, sending)) {
      state.SkipWithError("the stream stalled");
      current_path->report("the stream stalled");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  double moved = static_cast<double>(kernel.bytes - first);
  double mbits = moved * 8 / seconds / 1e6;
  bool udp = current_transport == TUNNEL_TRANSPORT_UDP;
  path_mbits[udp][sending] = mbits;
  state.counters["Mbit/s"] = mbits;
  if (moved > 0) {
    path_cpu_per_mb[udp][sending] = (process_cpu_ms() - cpu_start) / (moved / 1e6);
    state.counters["cpu_ms_per_MB"] = path_cpu_per_mb[udp][sending];
  }
}

void BM_tunnel_path_send(benchmark::State &state) { bulk(state, true); }
void BM_tunnel_path_receive(benchmark::State &state) { bulk(state, false); }

double ping_p50_ms[3];  // the relay's, then [1 + udp]: for the closing ratios

// p50 and p99 of round trips in ms as the row's counters; the p50, or 0 with
// the row skipped when there were none.
double round_trip_counters(benchmark::State &state, std::vector<double> &times, const char *none) {
  if (times.empty()) {
    state.SkipWithError(none);
    return 0;
  }
  std::sort(times.begin(), times.end());
  state.counters["p50_ms"] = times[times.size() / 2];
  state.counters["p99_ms"] = times[times.size() * 99 / 100];
  return times[times.size() / 2];
}

// Round trips of ping run by `command`: p50 and p99 in ms.
double ping_counters(benchmark::State &state, const std::string &command) {
  std::vector<double> times;
  for (auto _ : state) {
    FILE *p = popen(command.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
      const char *t = strstr(line, "time=");
      if (t) times.push_back(atof(t + 5));
    }
    if (p) pclose(p);
  }
  state.counters["replies"] = static_cast<double>(times.size());
  return round_trip_counters(state, times, "no echo reply");
}

const char *const PING = "ping -n -c 40 -i 0.05 -W 1 ";

// ping from the namespace to the stack through the whole path.
void BM_tunnel_path_ping(benchmark::State &state) {
  ping_p50_ms[1 + (current_transport == TUNNEL_TRANSPORT_UDP)] =
      ping_counters(state, std::string(PING) + STACK_ADDRESS + " 2>&1");
  if (state.error_occurred()) current_path->report("no echo reply");
}

// The relay's ceiling: the stand-in bridges its TUN device to a second one
// moved into a namespace of its own, where iperf3's client plays the stack.
struct relay {
  std::unique_ptr<test_process> bridge, other;
  std::string why;
  bool open() {
    bridge = std::make_unique<test_process>(std::vector<std::string>{
        "/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--tun", "qzr0", "--relay-tun", "qzr1"});
    if (!bridge->wait_for("\"listening\"", 200)) return fail("the relay did not start");
    other = std::make_unique<test_process>(std::vector<std::string>{"unshare", "--net", "sleep", "120"});
    usleep(200000);
    std::string pid = std::to_string(other->pid);
    auto in_other = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"nsenter", "-t", pid, "-n"});
      return private_netns::spawn_wait(args) == 0;
    };
    if (private_netns::spawn_wait({"ip", "link", "set", "qzr1", "netns", pid}) != 0 ||
        !in_other({"ip", "link", "set", "lo", "up"}) ||
        !in_other({"ip", "addr", "add", STACK_ADDRESS, "peer", KERNEL_ADDRESS, "dev", "qzr1"}) ||
        !in_other({"ip", "link", "set", "qzr1", "mtu", "1500", "up"}) ||
        !in_other({"ip", "route", "add", std::string(SERVER_ADDRESS) + "/32", "dev", "qzr1"}))
      return fail("the second device could not be set up");
    return true;
  }
  bool fail(const char *text) {
    why = text;
    return false;
  }
};
std::unique_ptr<relay> ceiling_relay;
double ceiling_mbits[2];

bool use_path(uint32_t transport) {
  ceiling_relay.reset();
  if (current_transport == transport && current_path) return current_path->why.empty();
  if (current_path) current_path->close();
  current_path.reset();
  current_transport = transport;
  if (transport == TUNNEL_TRANSPORT_NONE) return false;
  current_path = std::make_unique<path>();
  return current_path->open(transport, transport == TUNNEL_TRANSPORT_UDP ? "qzt1" : "qzt0");
}

double iperf3_mbits(bool reverse) {
  test_process server({"iperf3", "-s", "-1", "-B", SERVER_ADDRESS});
  server.wait_for("listening", 50);
  std::string cmd = "nsenter -t " + std::to_string(ceiling_relay->other->pid) + " -n iperf3 -c " + SERVER_ADDRESS +
                    " -t 5 -f m" + (reverse ? " -R" : "") + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  char line[512];
  double mbits = 0;
  while (p && fgets(line, sizeof line, p)) {
    const char *unit = strstr(line, " Mbits/sec");
    if (!unit || !strstr(line, "receiver")) continue;
    const char *at = unit;
    while (at > line && at[-1] != ' ') at--;
    mbits = atof(at);
  }
  if (p) pclose(p);
  return mbits;
}

// The relay for a row of its own; false (the row skipped) when it did not open.
bool use_relay(benchmark::State &state) {
  if (!ceiling_relay) {
    ceiling_relay = std::make_unique<relay>();
    ceiling_relay->open();
  }
  if (ceiling_relay->why.empty()) return true;
  state.SkipWithError(("the relay did not open: " + ceiling_relay->why).c_str());
  return false;
}

// iperf3's sender in the second namespace is the stack's side: without -R
// it sends towards the kernel's server, as the path's send does.
void BM_relay_ceiling(benchmark::State &state, bool sending) {
  if (!use_relay(state)) return;
  for (auto _ : state) ceiling_mbits[sending] = iperf3_mbits(!sending);
  if (ceiling_mbits[sending] <= 0) state.SkipWithError("iperf3 gave no figure");
  state.counters["Mbit/s"] = ceiling_mbits[sending];
}
void BM_relay_ceiling_send(benchmark::State &state) { BM_relay_ceiling(state, true); }
void BM_relay_ceiling_receive(benchmark::State &state) { BM_relay_ceiling(state, false); }

// The relay's own round trip, from the second namespace to this one: what
// the stand-in and two TUN devices cost before the engine adds its part.
void BM_relay_ceiling_ping(benchmark::State &state) {
  if (!use_relay(state)) return;
  ping_p50_ms[0] = ping_counters(
      state, "nsenter -t " + std::to_string(ceiling_relay->other->pid) + " -n " + PING + SERVER_ADDRESS + " 2>&1");
}

// What one hand-over between two threads costs here after ping's idle gap:
// one thread wakes the other through an eventfd and waits for the same back,
// a round trip of two wake-ups. An echo through the relay wakes two sleepers
// (the stand-in, then ping), one through the tunnel four (the stand-in, the
// Tunnel thread, the stand-in again, ping): where a wake-up costs far more
// than the work around it, the path's round trip is about the relay's plus
// one of these.
void BM_wake_round_trip(benchmark::State &state) {
  int there = eventfd(0, 0), back = eventfd(0, 0);
  std::thread partner([there, back] {
    uint64_t v;
    while (read(there, &v, sizeof v) == sizeof v && v == 1) {
      uint64_t one = 1;
      if (write(back, &one, sizeof one) != sizeof one) break;
    }
  });
  std::vector<double> times;
  for (auto _ : state)
    for (int i = 0; i < 40; i++) {
      usleep(50000);  // ping's interval
      uint64_t one = 1, v = 0;
      auto start = std::chrono::steady_clock::now();
      if (write(there, &one, sizeof one) != sizeof one || read(back, &v, sizeof v) != sizeof v) break;
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  uint64_t stop = 2;
  if (write(there, &stop, sizeof stop) != sizeof stop) partner.detach();
  else partner.join();
  close(there);
  close(back);
  round_trip_counters(state, times, "no round trip");
}


// The kernel's own cost for the same bulk TCP: both ends in this process,
// the receiver's socket made in a second namespace joined over a veth pair
// of MTU 1500; with the kernel's default offloads, and with its segments
// kept to one packet each, as the tunnel's are.
constexpr const char *VETH_NEAR = "169.254.20.1";
constexpr const char *VETH_FAR = "169.254.20.2";

struct veth_pair {
  std::unique_ptr<test_process> other;
  int far_ns = -1;
  std::string why;
  bool open(bool one_packet_segments) {
    other = std::make_unique<test_process>(std::vector<std::string>{"unshare", "--net", "sleep", "120"});
    std::string pid = std::to_string(other->pid);
    std::string ns = "/proc/" + pid + "/ns/net";
    struct stat ours {}, theirs {};
    stat("/proc/self/ns/net", &ours);
    // unshare(1) has made its namespace once the link differs from ours.
    for (int i = 0; i < 400; i++) {
      if (stat(ns.c_str(), &theirs) == 0 && theirs.st_ino != ours.st_ino) break;
      usleep(5000);
    }
    if (theirs.st_ino == 0 || theirs.st_ino == ours.st_ino) return fail("the second namespace did not come");
    auto in_other = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"nsenter", "-t", pid, "-n"});
      return private_netns::spawn_wait(args) == 0;
    };
    if (private_netns::spawn_wait({"ip", "link", "add", "qzv0", "type", "veth", "peer", "name", "qzv1"}) != 0 ||
        private_netns::spawn_wait({"ip", "link", "set", "qzv1", "netns", pid}) != 0 ||
        private_netns::spawn_wait({"ip", "addr", "add", std::string(VETH_NEAR) + "/30", "dev", "qzv0"}) != 0 ||
        private_netns::spawn_wait({"ip", "link", "set", "qzv0", "mtu", "1500", "up"}) != 0 ||
        !in_other({"ip", "link", "set", "lo", "up"}) ||
        !in_other({"ip", "addr", "add", std::string(VETH_FAR) + "/30", "dev", "qzv1"}) ||
        !in_other({"ip", "link", "set", "qzv1", "mtu", "1500", "up"}))
      return fail("the veth pair could not be set up");
    if (one_packet_segments &&
        (private_netns::spawn_wait({"ip", "link", "set", "qzv0", "gso_max_size", "1500"}) != 0 ||
         !in_other({"ip", "link", "set", "qzv1", "gso_max_size", "1500"})))
      return fail("the veth pair's segment size cannot be set");
    far_ns = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (far_ns < 0) return fail("the second namespace cannot be opened");
    return true;
  }
  bool fail(const char *text) {
    why = text;
    return false;
  }
  ~veth_pair() {
    if (far_ns >= 0) ::close(far_ns);
    private_netns::spawn_wait({"ip", "link", "del", "qzv0"}, nullptr, true);
  }
  // A listener on the far address, made from inside the far namespace by
  // this thread, which then comes back.
  int far_listener(uint16_t *port) {
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || setns(far_ns, CLONE_NEWNET) != 0) {
      if (home >= 0) ::close(home);
      return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool back = setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip(VETH_FAR);
    if (!back || s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
      if (s >= 0) ::close(s);
      return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
  }
};

double veth_cpu_per_mb[2];  // [one packet per segment]

void veth_kernel_tcp(benchmark::State &state, bool one_packet_segments) {
  use_path(TUNNEL_TRANSPORT_NONE);
  veth_pair pair;
  uint16_t port = 0;
  int listener = pair.open(one_packet_segments) ? pair.far_listener(&port) : -1;
  double &veth_cpu = veth_cpu_per_mb[one_packet_segments];
  if (listener < 0) {
    state.SkipWithError(("skipped: " + (pair.why.empty() ? std::string("no listener on the far side") : pair.why)).c_str());
    return;
  }
  std::atomic<int64_t> received{0};
  std::thread sink([&] {
    int c = accept_within(listener, 10000);
    if (c < 0) return;
    set_timeouts(c, 1);
    std::vector<uint8_t> buf(1 << 18);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += n;
    }
    ::close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  set_timeouts(c, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ip(VETH_FAR);
  if (connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    state.SkipWithError("the kernel's connection over the veth pair failed");
  } else {
    static std::vector<uint8_t> block(CHUNK, 0x5a);
    const size_t per_iteration = 1 << 20;
    int64_t first = received;
    double cpu_start = process_cpu_ms();
    for (auto _ : state) {
      size_t left = per_iteration;
      while (left > 0) {
        ssize_t n = send(c, block.data(), std::min(left, CHUNK), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      if (left > 0) {
        state.SkipWithError("the kernel's send over the veth pair failed");
        break;
      }
    }
    shutdown(c, SHUT_WR);
    sink.join();
    double moved = static_cast<double>(received - first);
    state.SetBytesProcessed(static_cast<int64_t>(moved));
    if (moved > 0) veth_cpu = (process_cpu_ms() - cpu_start) / (moved / 1e6);
    state.counters["cpu_ms_per_MB"] = veth_cpu;
  }
  ::close(c);
  if (sink.joinable()) sink.join();
  ::close(listener);
}
void BM_veth_kernel_tcp(benchmark::State &state) { veth_kernel_tcp(state, false); }
void BM_veth_kernel_tcp_one_packet_segments(benchmark::State &state) { veth_kernel_tcp(state, true); }
}  // namespace

int main(int argc, char **argv) {
  int outer_result = 0;
  switch (private_netns::enter_program(argc, argv, &outer_result)) {
    case private_netns::where::unavailable:
      printf("tunnel_path_bench: skipped, private network namespaces are refused here\n");
      return 0;
    case private_netns::where::outside_done:
      return outer_result;
    case private_netns::where::inside:
      break;
  }
  // The stack traces every segment at the error level of the TEST tag: a
  // formatted line and a write per packet on the Tunnel thread, which is
  // the logger's cost, not the path's. --trace keeps it for comparison.
  bool trace = false;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--trace") == 0) {
      trace = true;
      for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
      argc--;
      break;
    }
  if (!trace) debug_set_by_id(debug_stderr, DEBUG_TEST, 0);
  // The tree's test-only interface stand-in is weak: naming the real
  // interface's allocator links the real stack in its place.
  if (!tunnel_create(on_tunnel_event) || !net_get_qzink_pktbuf_allocator()->alloc || !net_get_qzink_stack()) {
    printf("tunnel_path_bench: skipped, the tunnel engine and its stack did not start\n");
    return 0;
  }
  const struct {
    uint32_t transport;
    const char *name;
  } transports[] = {{TUNNEL_TRANSPORT_REAL_TCP, "real_tcp"}, {TUNNEL_TRANSPORT_UDP, "udp"}};
  benchmark::Initialize(&argc, argv);
  // One run of the library: benchmarks go in order, each opening what it
  // needs and closing what the one before left.
  benchmark::RegisterBenchmark("BM_relay_ceiling_send", BM_relay_ceiling_send)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("BM_relay_ceiling_receive", BM_relay_ceiling_receive)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("BM_relay_ceiling_ping", BM_relay_ceiling_ping)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_wake_round_trip", BM_wake_round_trip)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_veth_kernel_tcp", BM_veth_kernel_tcp)
      ->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_veth_kernel_tcp_one_packet_segments", BM_veth_kernel_tcp_one_packet_segments)
      ->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (const auto &t : transports) {
    std::string suffix = std::string("/") + t.name;
    uint32_t transport = t.transport;
    auto on = [transport](void (*body)(benchmark::State &)) {
      return [transport, body](benchmark::State &state) {
        if (use_path(transport)) body(state);
        else state.SkipWithError(("the path did not open: " + current_path->why).c_str());
      };
    };
    benchmark::RegisterBenchmark(("BM_tunnel_path_send" + suffix).c_str(), on(BM_tunnel_path_send))
        ->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_tunnel_path_receive" + suffix).c_str(), on(BM_tunnel_path_receive))
        ->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_tunnel_path_ping" + suffix).c_str(), on(BM_tunnel_path_ping))
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  use_path(TUNNEL_TRANSPORT_NONE);
  for (const auto &t : transports)
    for (int sending = 1; sending >= 0; sending--) {
      double mbits = path_mbits[t.transport == TUNNEL_TRANSPORT_UDP][sending];
      if (ceiling_mbits[sending] > 0 && mbits > 0)
        printf("BM_ratio/%s/%s %.1f Mbit/s of the relay's %.1f: %.2f\n", t.name, sending ? "send" : "receive", mbits,
               ceiling_mbits[sending], mbits / ceiling_mbits[sending]);
    }
  for (const auto &t : transports)
    for (int sending = 1; sending >= 0; sending--) {
      double ours = path_cpu_per_mb[t.transport == TUNNEL_TRANSPORT_UDP][sending];
      for (int one = 0; one < 2; one++)
        if (veth_cpu_per_mb[one] > 0 && ours > 0)
          printf("BM_ratio/%s/%s cpu %.2f ms per MB against the kernel's %.2f over veth%s: %.2fx\n", t.name,
                 sending ? "send" : "receive", ours, veth_cpu_per_mb[one], one ? " (one packet a segment)" : "",
                 ours / veth_cpu_per_mb[one]);
    }
  for (const auto &t : transports) {
    double p50 = ping_p50_ms[1 + (t.transport == TUNNEL_TRANSPORT_UDP)];
    if (ping_p50_ms[0] > 0 && p50 > 0)
      printf("BM_ratio/%s/ping p50 %.3f ms against the relay's %.3f: %.2fx\n", t.name, p50, ping_p50_ms[0],
             p50 / ping_p50_ms[0]);
  }
  benchmark::Shutdown();
  return 0;
}
