#pragma once
// A settable clock for loop tests: the loop reads `now` instead of the
// internal clock.

#include "base/qzloop/qzloop.h"

struct test_clock {
  explicit test_clock(qzloop *loop) {
    current = this;
    qzloop_set_time_function(loop, [](qzloop *) { return current->now; });
  }
  ~test_clock() { current = nullptr; }
  void advance(qz_dur d) { now += d; }
  qz_time now = 1000000000000;
  static inline test_clock *current;
};
