#include "base/qzc/sync/spin_barrier.h"

#include <chrono>

#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_futex.h"

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void os_spin_barrier_init(os_spin_barrier *b, int n, int64_t spin_ns) {
  b->arrived.store(0, std::memory_order_relaxed);
  b->generation.store(0, std::memory_order_relaxed);
  b->sleepers.store(0, std::memory_order_relaxed);
  b->n = n > 0 ? static_cast<uint32_t>(n) : 1;
  b->spin_ns = spin_ns;
}

void os_spin_barrier_wait(os_spin_barrier *b) {
  const uint32_t round = b->generation.load(std::memory_order_acquire);
  if (b->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b->n) {
    // No thread of the next round arrives before it sees the new generation.
    b->arrived.store(0, std::memory_order_relaxed);
    b->generation.fetch_add(1, std::memory_order_seq_cst);
    // A sleeper counts itself before it tests the generation in the
    // kernel, so either it is counted here or it sees the new round.
    if (b->sleepers.exchange(0, std::memory_order_seq_cst) != 0) os_futex_wake(&b->generation, INT32_MAX);
    return;
  }
  // The clock is read every 64 spins: it costs more than a spin.
  const int64_t deadline = now_ns() + b->spin_ns;
  for (int spins = 1; b->generation.load(std::memory_order_acquire) == round; spins++) {
    qz_thread_pause();
    if (spins % 64 == 0 && now_ns() >= deadline) break;
  }
  while (b->generation.load(std::memory_order_acquire) == round) {
    b->sleepers.fetch_add(1, std::memory_order_seq_cst);
    os_futex_wait(&b->generation, round);
  }
}
