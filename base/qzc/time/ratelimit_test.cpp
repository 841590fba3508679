/*
 * Checks the limiter, the stopwatch and the sliding-window statistic. The limiter tests pass in
 * their own clock values, so their results are exact. The stopwatch and the statistic read the
 * internal clock, so those tests compare only what a moving clock leaves unchanged.
 */
#include "base/qzc/time/ratelimit.h"

#include <gtest/gtest.h>

#include "base/qzc/time/time_measure.h"

namespace {

TEST(RateLimit, DebtDelaysSendingByItsDuration) {
  struct row {
    uint32_t rate, max_debt, max_credit;
    int64_t bits;
    qz_dur delay;      // reported at t0
    qz_dur allowed_after;  // can send again after this long
  } rows[] = {
      {1000000, 0, 0, 12000, qz_dur_from_us(12001), qz_dur_from_ms(12)},
      {1000000, 5000, 0, 12000, qz_dur_from_us(5001), qz_dur_from_ms(5)},
      {8000, 0, 0, 8000, qz_dur_from_us(1000001), qz_dur_from_secs(1)},
  };
  for (const row &r : rows) {
    ratelimit l;
    ratelimit_init(&l, r.rate, r.max_debt, r.max_credit);
    qz_time t0 = qz_dur_from_secs(100);
    // This is the limiter's first update, so it earns nothing: the first row goes to -12000 bits,
    // while the second is held at -5000 by its debt limit.
    ratelimit_account_bits(&l, t0, r.bits);
    EXPECT_FALSE(ratelimit_can_send_bits(&l, t0));
    EXPECT_EQ(ratelimit_next_send_time_bits(&l, t0), r.delay);
    // Half the time repays half the debt: the first row stands at -6000 bits after 6 ms.
    EXPECT_FALSE(ratelimit_can_send_bits(&l, t0 + r.allowed_after / 2));
    EXPECT_TRUE(ratelimit_can_send_bits(&l, t0 + r.allowed_after));
    EXPECT_EQ(ratelimit_next_send_time_bits(&l, t0 + r.allowed_after), 0);
  }
}

TEST(RateLimit, CreditIsCappedAndZeroRateNeverSends) {
  ratelimit l;
  ratelimit_init(&l, 1000, 0, 500);
  // Starts at 1 because a last update of 0 means never updated. The next call earns 10 s * 1000 =
  // 10000 bits, cut to 500.
  ratelimit_can_send_bits(&l, 1);
  ratelimit_can_send_bits(&l, 1 + qz_dur_from_secs(10));
  EXPECT_EQ(l.credit, 500);
  // Long gaps refill in whole seconds without overflowing.
  ratelimit_init(&l, 4000000000u, 0, 0);
  // The new init set the last update back to 0, so a call is needed again to set the starting
  // point.
  ratelimit_can_send_bits(&l, 1);
  ratelimit_can_send_bits(&l, 1 + qz_dur_from_secs(100000));
  EXPECT_EQ(l.credit, int64_t(4000000000) * 100000);

  ratelimit_init(&l, 0, 0, 0);
  // The credit is 0 here, which would allow sending if the rate were not checked too.
  EXPECT_FALSE(ratelimit_can_send_bits(&l, 5));
  EXPECT_EQ(ratelimit_next_send_time_bits(&l, 5), qz_dur_from_secs(86400));
  ratelimit_account_bits(&l, 6, 100);
  EXPECT_EQ(ratelimit_next_send_time_bits(&l, 7), qz_dur_from_secs(86400));
}

TEST(Stopwatch, StopWhenStoppedChangesNothing) {
  stopwatch w;
  stopwatch_init(&w);
  EXPECT_EQ(stopwatch_stop(&w), ERROR_UNKNOWN);
  EXPECT_EQ(stopwatch_get(&w), 0);
  stopwatch_start(&w);
  EXPECT_TRUE(stopwatch_running(&w));
  EXPECT_EQ(stopwatch_stop(&w), ERROR_SUCCESS);
  qz_dur d = stopwatch_get(&w);
  EXPECT_GE(d, 0);
  EXPECT_EQ(stopwatch_stop(&w), ERROR_UNKNOWN);
  EXPECT_EQ(stopwatch_get(&w), d);
  stopwatch_reset(&w);
  EXPECT_EQ(stopwatch_get(&w), 0);
}

// Hour-long buckets: the real clock moving during the test changes nothing.
TEST(TimeMeasure, BucketsSlideAndOldValuesCountOnlyInTotals) {
  const qz_dur hour = qz_dur_from_secs(3600);
  time_measure m;
  // A failed init frees its own buckets, so no deinit follows these two calls.
  EXPECT_EQ(time_measure_init(&m, 0, hour), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(time_measure_init(&m, 4, 0), ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(time_measure_init(&m, 4, hour), ERROR_SUCCESS);
  // The newest bucket starts at m.start and the oldest three hours earlier, so the next three
  // values land in buckets 3, 2 and 0.
  qz_time now = m.start;
  time_measure_add_value_at(&m, 10, now);
  time_measure_add_value_at(&m, 20, now - hour);
  time_measure_add_value_at(&m, 30, now - 3 * hour);
  time_measure_add_value_at(&m, 1000, now - 10 * hour);  // before the window
  EXPECT_EQ(time_measure_total_count(&m), 4);
  // The total includes the value before the window: (10 + 20 + 30 + 1000) / 4 = 265.
  EXPECT_EQ(time_measure_total_average(&m), 265);
  EXPECT_EQ(time_measure_rolling_count(&m), 3);
  EXPECT_EQ(time_measure_rolling_average(&m), 20);
  // Two hours cover the current bucket and the one before it, holding 10 and 20.
  EXPECT_EQ(time_measure_rolling_count_over(&m, 2 * hour), 2);
  EXPECT_EQ(time_measure_rolling_average_over(&m, 2 * hour), 15);
  EXPECT_EQ(time_measure_rolling_count_over(&m, 0), 0);
  // A value two buckets ahead pushes the two oldest out.
  time_measure_add_value_at(&m, 40, now + 2 * hour);
  EXPECT_EQ(m.oldest, 2);
  EXPECT_EQ(m.newest_end, now + 3 * hour);
  // A jump past the whole window clears every bucket.
  time_measure_add_value_at(&m, 50, now + 100 * hour);
  int64_t in_buckets = 0;
  for (uint64_t i = 0; i < m.n; i++) in_buckets += m.buckets[i].count;
  EXPECT_EQ(in_buckets, 1);
  time_measure_deinit(&m);
}

}  // namespace
