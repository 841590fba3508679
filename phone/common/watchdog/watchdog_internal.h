#pragma once
// The watchdog thread's clocks and one pass of its loop, so that tests can
// run the thread's logic on simulated time.

#include <cstdint>

#include "base/qzc/os/qz_thread.h"
#include "base/qzc/time/qz_time.h"

struct watchdog_clock {
  qz_time (*now)();         // the internal clock: deadlines of disables
  int64_t (*elapsed_us)();  // keeps counting while the machine sleeps
  void (*sleep)(qz_dur duration);
};

// Null restores the real clocks.
void watchdog_set_clock(const watchdog_clock *clock);
// Steps 1 to 6 of the thread: the stall check, the sleep and the judgement.
void watchdog_thread_pass();
// Back to the state before watchdog_create, with the given fatality.
void watchdog_reset_state(bool hang_is_fatal);
int watchdog_allowed_misses();
int watchdog_miss_count();
// The thread whose backtrace a missed wake-up logs; watchdog_create takes
// its caller.
void watchdog_watch_thread(qz_thread thread);
