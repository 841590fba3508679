/*
 * Paces sending with a bit budget that grows with time at the set rate, and measures elapsed time
 * with a watch that can be paused. Each limiter charge or query first brings the credit up to the
 * caller's clock value, so even a query changes the record.
 */
#include "base/qzc/time/ratelimit.h"

namespace {

void refill(ratelimit *l, qz_time now) {
  // The first call only sets the starting point, so time before it earns no credit.
  if (l->last == 0) {
    l->last = now;
    return;
  }
  if (now == l->last) return;
  int64_t us = (now - l->last) / time_internal_clock_mhz;
  // Whole seconds for long gaps keep the product within 64 bits.
  if (us <= (int64_t(1) << 30)) l->credit += us * l->rate / 1000000;
  else l->credit += l->rate * (us / 1000000);
  if (l->max_credit && l->credit > l->max_credit) l->credit = l->max_credit;
  l->last = now;
}

}  // namespace

void ratelimit_init(ratelimit *l, uint32_t rate, uint32_t max_debt, uint32_t max_credit) {
  *l = ratelimit{rate, max_debt, max_credit, 0, 0};
}

void ratelimit_account_bits(ratelimit *l, qz_time now, int64_t bits) {
  // The charge comes before the refill, so credit earned since the last update pays for it before
  // the cap cuts off the surplus.
  l->credit -= bits;
  refill(l, now);
  if (l->max_debt && l->credit < -l->max_debt) l->credit = -l->max_debt;
}

bool ratelimit_can_send_bits(ratelimit *l, qz_time now) {
  refill(l, now);
  return l->credit >= 0 && l->rate > 0;
}

qz_dur ratelimit_next_send_time_bits(ratelimit *l, qz_time now) {
  refill(l, now);
  // A limiter without rate never allows sending, so it never reports 0.
  if (l->rate == 0) return qz_dur_from_secs(86400);
  if (l->credit >= 0) return 0;
  // A debt of 12000 bits at 1000000 bits per second gives 12000 us, plus 1 because the division
  // drops any fraction.
  return qz_dur_from_us(-l->credit * 1000000 / l->rate + 1);
}

void stopwatch_init(stopwatch *w) { *w = stopwatch{}; }
void stopwatch_reset(stopwatch *w) { *w = stopwatch{}; }

void stopwatch_start(stopwatch *w) {
  w->running = true;
  w->started = time_internal_clock();
}

error_code stopwatch_stop(stopwatch *w) {
  if (!w->running) return ERROR_UNKNOWN;
  // Adding to the earlier total lets several start and stop rounds sum up.
  w->accumulated += time_internal_clock() - w->started;
  w->running = false;
  return ERROR_SUCCESS;
}

qz_dur stopwatch_get(const stopwatch *w) {
  return w->accumulated + (w->running ? time_internal_clock() - w->started : 0);
}

bool stopwatch_running(const stopwatch *w) { return w->running; }
