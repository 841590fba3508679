// The user-space stack's TCP throughput on one TUN device against the
// kernel's TCP as sink and as source, in a private network namespace the
// program enters by starting itself again under unshare(1).
#include <benchmark/benchmark.h>

#include <thread>

#include "tests/integration/qzinki/tun_stack.h"

using namespace qzinki_bench;

namespace {

tun_stack *bench_stack = nullptr;

// Stack → kernel: the kernel reads and drops.
void BM_qzinki_tun_send(benchmark::State &state) {
  tun_stack &b = *bench_stack;
  uint16_t port = 0;
  int listener = kernel_listener(&port);
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    int c = accept_within(listener, 5000);
    if (c < 0) return;
    set_timeouts(c, 1);
    std::vector<uint8_t> buf(1 << 18);
    while (!stop) {
      if (recv(c, buf.data(), buf.size(), 0) == 0) break;
    }
    close(c);
  });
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
  std::thread source([&] {
    int c = accept_within(listener, 5000);
    if (c < 0) return;
    set_timeouts(c, 1);
    std::vector<uint8_t> buf(1 << 18, 0x24);
    while (!stop) send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
    close(c);
  });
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

BENCHMARK(BM_qzinki_tun_send)->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qzinki_tun_receive)->MinTime(5.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (!getenv("QZ_PRIVATE_NETNS")) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || private_netns::spawn_wait({"unshare", "--net", "true"}, nullptr, true) != 0) {
      printf("qzinki_tun_bench: skipped, private network namespaces are refused here\n");
      return 0;
    }
    self[n] = 0;
    std::vector<std::string> args = {"unshare", "--net", "--", self};
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    return private_netns::spawn_wait(args, "QZ_PRIVATE_NETNS=1");
  }
  private_netns::bring_up_loopback();
  tun_stack b;
  if (!b.start()) {
    printf("qzinki_tun_bench: skipped, %s\n", b.skip.empty() ? "the TUN bench did not start" : b.skip.c_str());
    return 0;
  }
  bench_stack = &b;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
