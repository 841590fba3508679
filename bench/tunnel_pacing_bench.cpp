// Pacing through the real Tunnel thread and UDP socket at 1,000,000 bit/s
// towards the stand-in tunnel server: the gaps between 1,500-byte packets
// (their p99 distance from 12 ms) and the burst after idle time, beside a
// plain sender that sleeps until each 12 ms step.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/qzc/os/os_socket.h"
#include "phone/net/tunnel/tunnel.h"
#include "phone/net/tunnel/tunnel_internal.h"
#include "phone/net/tunnel/tunnel_pktbuf.h"
#include "phone/net/tunnel/tunnel_queue.h"
#include "tests/support/test_process.h"

namespace {
using clock_type = std::chrono::steady_clock;

std::mutex sends_lock;
std::vector<std::pair<clock_type::time_point, size_t>> sends;

ssize_t recording_sendto(int fd, const void *data, size_t length, int flags, const sockaddr *to, socklen_t size) {
  {
    std::lock_guard<std::mutex> g(sends_lock);
    sends.emplace_back(clock_type::now(), length + 28);
  }
  return qz_sendto(fd, data, length, flags, to, size);
}

void queue_packet() {
  pktbuf *p = tunnel_pktbuf_alloc(1460, true);
  if (!p) return;
  uint8_t *d = pktbuf_put(p, 1460);
  memset(d, 0, 1460);
  d[0] = 0x45;
  d[2] = 1460 >> 8;
  d[3] = 1460 & 0xff;
  d[9] = 6;
  tunnel_pktbuf_send(TUNNEL_PACKET_DATA, p, 0);
}

double p99_ms(std::vector<double> deviations) {
  if (deviations.empty()) return -1;
  std::sort(deviations.begin(), deviations.end());
  return deviations[(size_t)(deviations.size() * 0.99)];
}

test_process *server;
bool connected;

// The engine's record is read and written directly: the runtime's stand-ins
// of the getters and pacing setters, linked into every benchmark, would
// otherwise be pulled in beside the engine's own.
bool engine_connected() {
  os_lock_obtain(&tunnel_engine.state_lock);
  bool up = tunnel_engine.tunnel_state == TUNNEL_STATE_CONNECTED;
  os_lock_release(&tunnel_engine.state_lock);
  return up;
}

void set_wan_pacing(int64_t rate) {
  os_lock_obtain(&tunnel_engine.state_lock);
  tunnel_engine.wan.requested_rate = rate;
  os_lock_release(&tunnel_engine.state_lock);
}

bool connect_tunnel() {
  if (connected) return true;
  server = new test_process({"/usr/bin/python3", QZ_SOURCE_DIR "/tools/service/tunnel_server.py", "--udp"});
  if (!server->wait_for("\"listening\"")) return false;
  int port = atoi(server->output.c_str() + server->output.find("\"port\": ") + 8);
  if (!tunnel_create([](int) {})) return false;
  tunnel_selector s{};
  s.count = 1;
  s.order[0] = TUNNEL_TRANSPORT_UDP;
  s.ports.udp.count = 1;
  s.ports.udp.ports[0] = (uint16_t)port;
  tunnel_init(inet_addr("169.254.192.192"), inet_addr("255.255.255.252"), inet_addr("169.254.192.193"),
              inet_addr("127.0.0.1"), inet_addr("127.0.0.1"), &s, 9, nullptr, 0, "pacing-bench", 5060);
  auto end = clock_type::now() + std::chrono::seconds(30);
  while (!engine_connected() && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the path-MTU walk finish, so that a whole 1,500-byte packet fits.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  connected = engine_connected();
  return connected;
}

void BM_tunnel_pacing(benchmark::State &state) {
  if (!connect_tunnel()) {
    state.SkipWithError("no tunnel to the stand-in server");
    return;
  }
  os_sendto = recording_sendto;
  set_wan_pacing(1000000);
  double p99 = 0, burst = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(sends_lock);
      sends.clear();
    }
    // A steady stream: the queue never runs dry.
    auto end = clock_type::now() + std::chrono::seconds(3);
    while (clock_type::now() < end) {
      if (tx_queue_length(&tx_queues[0]) < 10) queue_packet();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> deviations;
    {
      std::lock_guard<std::mutex> g(sends_lock);
      for (size_t i = 3; i < sends.size(); i++)
        if (sends[i].second >= 1400 && sends[i - 1].second >= 1400)
          deviations.push_back(std::abs(std::chrono::duration<double, std::milli>(sends[i].first - sends[i - 1].first).count() - 12.0));
      sends.clear();
    }
    p99 = p99_ms(deviations);
    // Idle, then a burst of 20 packets at once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 20; i++) queue_packet();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::lock_guard<std::mutex> g(sends_lock);
    size_t bytes = 0;
    for (auto &s : sends)
      if (s.second >= 1400 && s.first - sends.front().first < std::chrono::milliseconds(2)) bytes += s.second;
    burst = (double)bytes;
  }
  os_sendto = qz_sendto;
  set_wan_pacing(-1);
  state.counters["p99_deviation_ms"] = p99;
  state.counters["burst_bytes"] = burst;
}
BENCHMARK(BM_tunnel_pacing)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer: one datagram every 12 ms by sleeping until each step.
void BM_sleep_until_sender(benchmark::State &state) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static uint8_t datagram[1472];
  double p99 = 0;
  for (auto _ : state) {
    std::vector<clock_type::time_point> at;
    auto next = clock_type::now();
    for (int i = 0; i < 250; i++) {
      std::this_thread::sleep_until(next);
      at.push_back(clock_type::now());
      sendto(fd, datagram, sizeof datagram, 0, (sockaddr *)&to, sizeof to);
      next += std::chrono::milliseconds(12);
    }
    std::vector<double> deviations;
    for (size_t i = 1; i < at.size(); i++)
      deviations.push_back(std::abs(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() - 12.0));
    p99 = p99_ms(deviations);
  }
  close(fd);
  state.counters["p99_deviation_ms"] = p99;
}
BENCHMARK(BM_sleep_until_sender)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
