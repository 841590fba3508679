#pragma once
// A token bucket counted in bits, and a stopwatch.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

struct ratelimit {
  int64_t rate;       // bits per second
  int64_t max_debt;   // bits, 0: no limit
  int64_t max_credit; // bits, 0: no limit
  qz_time last;       // 0: never updated
  int64_t credit;     // negative: debt
};

void ratelimit_init(ratelimit *limiter, uint32_t rate, uint32_t max_debt, uint32_t max_credit);
void ratelimit_account_bits(ratelimit *limiter, qz_time now, int64_t bits);
bool ratelimit_can_send_bits(ratelimit *limiter, qz_time now);
// The delay until sending is allowed.
qz_dur ratelimit_next_send_time_bits(ratelimit *limiter, qz_time now);

struct stopwatch {
  bool running;
  qz_dur accumulated;
  qz_time started;
};

void stopwatch_init(stopwatch *watch);
void stopwatch_reset(stopwatch *watch);
void stopwatch_start(stopwatch *watch);
error_code stopwatch_stop(stopwatch *watch);
qz_dur stopwatch_get(const stopwatch *watch);
bool stopwatch_running(const stopwatch *watch);
