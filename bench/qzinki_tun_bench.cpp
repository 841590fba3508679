// The user-space stack's TCP throughput on one TUN device against the
// kernel's TCP as sink and as source, beside lwIP in the same harness, in a
// private network namespace the program enters by starting itself again
// under unshare(1).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/qzinki_lwip_peer.h"
#include "tests/integration/qzinki/tun_stack.h"

using namespace qzinki_bench;

namespace {

constexpr const char *LWIP_ADDRESS = "169.254.193.192";
constexpr const char *LWIP_KERNEL_ADDRESS = "169.254.193.193";

tun_stack *bench_stack = nullptr;
bool lwip_started = false;

// The kernel's end of a sending benchmark: accepts one connection, reads
// and drops until stopped or the peer closes.
std::thread kernel_sink(int listener, std::atomic<bool> &stop) {
  return std::thread([listener, &stop] {
    int c = accept_within(listener, 5000);
    if (c < 0) return;
    set_timeouts(c, 1);
    std::vector<uint8_t> buf(1 << 18);
    while (!stop) {
      if (recv(c, buf.data(), buf.size(), 0) == 0) break;
    }
    close(c);
  });
}

// The kernel's end of a receiving benchmark: accepts one connection and
// sends until stopped.
std::thread kernel_source(int listener, std::atomic<bool> &stop) {
  return std::thread([listener, &stop] {
    int c = accept_within(listener, 5000);
    if (c < 0) return;
    set_timeouts(c, 1);
    std::vector<uint8_t> buf(1 << 18, 0x24);
    while (!stop) send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
    close(c);
  });
}

// Stack → kernel: the kernel reads and drops.
void BM_qzinki_tun_send(benchmark::State &state) {
  tun_stack &b = *bench_stack;
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  std::atomic<bool> stop{false};
  std::thread sink = kernel_sink(listener, stop);
  events ev;
  qzink_sock *s = b.tcp_client(port, &ev);
  qzink_sock_connect(s);
  b.run_until([&] { return ev.has(QZINK_EVENT_CONNECTED); }, 5000);
  std::vector<uint8_t> chunk(65536, 0x42);
  const size_t per_iteration = 1 << 20;
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < per_iteration) {
      size_t w = 0;
      qzink_sock_write(s, chunk.data(), std::min(chunk.size(), per_iteration - sent), &w);
      sent += w;
      if (w == 0) qzloop_step(b.loop, 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  qzink_sock_close(s);
  b.step_for(50);
  stop = true;
  sink.join();
  close(listener);
  b.destroy(s);
}

// Kernel → stack: the stack reads and drops.
void BM_qzinki_tun_receive(benchmark::State &state) {
  tun_stack &b = *bench_stack;
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  std::atomic<bool> stop{false};
  std::thread source = kernel_source(listener, stop);
  events ev;
  qzink_sock *s = b.tcp_client(port, &ev);
  qzink_sock_connect(s);
  b.run_until([&] { return ev.has(QZINK_EVENT_CONNECTED); }, 5000);
  std::vector<uint8_t> buf(65536);
  const size_t per_iteration = 1 << 20;
  for (auto _ : state) {
    size_t got = 0;
    while (got < per_iteration) {
      size_t n = 0;
      qzink_sock_read(s, buf.data(), buf.size(), &n);
      got += n;
      if (n == 0) qzloop_step(b.loop, 1);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  stop = true;
  qzink_sock_close(s);
  b.step_for(50);
  source.join();
  close(listener);
  b.destroy(s);
}

// lwIP in the same harness, on a TUN device of its own, each way.
void lwip_transfer(benchmark::State &state, bool sending) {
  if (!lwip_started) {
    state.SkipWithError("lwIP did not start on its TUN device");
    return;
  }
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  std::atomic<bool> stop{false};
  std::thread kernel = sending ? kernel_sink(listener, stop) : kernel_source(listener, stop);
  const size_t per_iteration = 1 << 20;
  if (!lwip_peer::connect(SERVER_ADDRESS, port, 5000)) {
    state.SkipWithError("lwIP did not connect");
  } else {
    for (auto _ : state) {
      if (!(sending ? lwip_peer::send(per_iteration) : lwip_peer::receive(per_iteration))) {
        state.SkipWithError("lwIP stalled");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  }
  stop = true;
  lwip_peer::close();
  kernel.join();
  close(listener);
}

void BM_lwip_tun_send(benchmark::State &state) { lwip_transfer(state, true); }
void BM_lwip_tun_receive(benchmark::State &state) { lwip_transfer(state, false); }

BENCHMARK(BM_qzinki_tun_send)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qzinki_tun_receive)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lwip_tun_send)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lwip_tun_receive)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  int outer_result = 0;
  switch (private_netns::enter_program(argc, argv, &outer_result)) {
    case private_netns::where::unavailable:
      printf("qzinki_tun_bench: skipped, private network namespaces are refused here\n");
      return 0;
    case private_netns::where::outside_done:
      return outer_result;
    case private_netns::where::inside:
      break;
  }
  tun_stack b;
  if (!b.start()) {
    printf("qzinki_tun_bench: skipped, %s\n", b.skip.empty() ? "the TUN bench did not start" : b.skip.c_str());
    return 0;
  }
  bench_stack = &b;
  // lwIP's link: a second device and /30; the kernel's servers stay on lo.
  std::string why;
  int lwip_fd = tun_device::open("qzt1", &why);
  lwip_started = lwip_fd >= 0 &&
                 tun_device::configure("qzt1", LWIP_KERNEL_ADDRESS, LWIP_ADDRESS, "169.254.193.192/30", 1500, "") &&
                 lwip_peer::start(lwip_fd, LWIP_ADDRESS, "255.255.255.252", LWIP_KERNEL_ADDRESS);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
