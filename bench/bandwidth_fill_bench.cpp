// The bandwidth test's packet fill, one xorshift128 step per byte, beside
// memset (the floor) and a std::mt19937 fill (a library generator), over
// packets of 1,200 bytes; the fill allocates nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "bench/allocation_counter.h"
#include "phone/common/controller/bandwidth/controller_bandwidth.h"

namespace {

constexpr size_t PACKET = 1200;

void BM_XorshiftFill(benchmark::State &state) {
  bandwidth_rand r;
  bandwidth_rand_init(&r);
  uint8_t packet[PACKET];
  uint64_t before = allocations.load();
  for (auto _ : state) {
    bandwidth_rand_fill(&r, packet, sizeof packet);
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
  // Per packet: the benchmark's own bookkeeping accounts for the few it sees.
  state.counters["allocations_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Memset(benchmark::State &state) {
  uint8_t packet[PACKET];
  int value = 0;
  for (auto _ : state) {
    memset(packet, value++, sizeof packet);
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

void BM_Mt19937Fill(benchmark::State &state) {
  std::mt19937 gen(5489);
  uint8_t packet[PACKET];
  for (auto _ : state) {
    for (uint8_t &b : packet) b = static_cast<uint8_t>(gen());
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKET));
}

BENCHMARK(BM_XorshiftFill);
BENCHMARK(BM_Memset);
BENCHMARK(BM_Mt19937Fill);

}  // namespace

BENCHMARK_MAIN();
