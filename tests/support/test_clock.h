#pragma once
// A settable clock for loop tests: the loop reads `now` instead of the
// internal clock, until the test clock ends and gives the loop its own
// clock back (a loop that outlives the test clock must not read a dead one).

#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"

struct test_clock {
  explicit test_clock(qzloop *loop) : loop(loop) {
    current = this;
    qzloop_set_time_function(loop, [](qzloop *) { return current->now; });
  }
  ~test_clock() {
    qzloop_set_time_function(loop, [](qzloop *) { return time_internal_clock(); });
    current = nullptr;
  }
  test_clock(const test_clock &) = delete;
  test_clock &operator=(const test_clock &) = delete;
  void advance(qz_dur d) { now += d; }
  qzloop *loop;
  qz_time now = 1000000000000;
  static inline test_clock *current;
};

// The runtime's internal clock (time_internal_clock) replaced by a settable
// one for the life of the object.
struct internal_test_clock {
  internal_test_clock() {
    current = this;
    time_init_with_time_clock([] { return current->now; });
  }
  ~internal_test_clock() {
    time_init_with_time_clock(nullptr);
    current = nullptr;
  }
  void advance(qz_dur d) { now += d; }
  qz_time now = 1000000000000;
  static inline internal_test_clock *current;
};
