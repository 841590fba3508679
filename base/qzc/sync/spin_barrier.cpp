#include "base/qzc/sync/spin_barrier.h"

#include <chrono>

#include "base/qzc/os/qz_thread.h"

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void os_spin_barrier_init(os_spin_barrier *b, int n, int64_t spin_ns) {
  b->arrived.store(0, std::memory_order_relaxed);
  b->generation.store(0, std::memory_order_relaxed);
  b->n = n > 0 ? static_cast<uint32_t>(n) : 1;
  b->spin_ns = spin_ns;
}

void os_spin_barrier_wait(os_spin_barrier *b) {
  const uint32_t round = b->generation.load(std::memory_order_acquire);
  if (b->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b->n) {
    // No thread of the next round arrives before it sees the new generation.
    b->arrived.store(0, std::memory_order_relaxed);
    b->generation.fetch_add(1, std::memory_order_release);
    b->generation.notify_all();
    return;
  }
  // Every 64 spins the clock is read (it costs more than a spin) and the
  // processor offered to others: with more threads than processors, the
  // thread the others wait for may be waiting for this one's processor.
  const int64_t deadline = now_ns() + b->spin_ns;
  for (int spins = 1; b->generation.load(std::memory_order_acquire) == round; spins++) {
    if (spins % 64 != 0) {
      qz_thread_pause();
    } else if (now_ns() < deadline) {
      qz_thread_yield();
    } else {
      while (b->generation.load(std::memory_order_acquire) == round) b->generation.wait(round, std::memory_order_acquire);
      return;
    }
  }
}
