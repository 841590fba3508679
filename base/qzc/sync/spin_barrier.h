#pragma once
// A barrier for threads that meet often and briefly: a waiter spins for a
// set time before sleeping, since waking a sleeping thread can cost far
// more than the work between two meetings. It never yields while it spins:
// on busy processors a yield hands the processor to another process for a
// whole time slice, while a sleeper is woken the moment the last one comes.

#include <atomic>
#include <cstdint>

struct os_spin_barrier {
  std::atomic<uint32_t> arrived;
  std::atomic<uint32_t> generation;  // the word sleepers wait on
  std::atomic<uint32_t> sleepers;    // asleep or about to be, this round
  uint32_t n;
  int64_t spin_ns;  // how long a waiter spins before it sleeps
};

void os_spin_barrier_init(os_spin_barrier *barrier, int n, int64_t spin_ns);
// Returns when all n threads have called it for this round.
void os_spin_barrier_wait(os_spin_barrier *barrier);
