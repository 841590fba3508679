#pragma once
// A barrier for threads that meet often and briefly: a waiter spins for a
// set time before sleeping, since waking a sleeping thread can cost far
// more than the work between two meetings.

#include <atomic>
#include <cstdint>

struct os_spin_barrier {
  std::atomic<uint32_t> arrived;
  std::atomic<uint32_t> generation;
  uint32_t n;
  int64_t spin_ns;  // how long a waiter spins before it sleeps
};

void os_spin_barrier_init(os_spin_barrier *barrier, int n, int64_t spin_ns);
// Returns when all n threads have called it for this round.
void os_spin_barrier_wait(os_spin_barrier *barrier);
