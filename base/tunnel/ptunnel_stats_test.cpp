// Endpoint statistics on a test clock: the bucket ring and its readers.
#include <gtest/gtest.h>

#include "base/tunnel/ptunnel_stats.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_clock.h"

namespace {

// The clock member exists before SetUp runs, so the ring's start time is taken from the test clock
// and bucket 0 begins there.
class PtunnelStats : public ::testing::Test {
 protected:
  internal_test_clock clock;
  ptunnel_endpoint_stats ps;
  void SetUp() override { ptunnel_stats_init(&ps); }
  void TearDown() override { ptunnel_stats_deinit(&ps); }

  // Bucket k gets k+1 bytes, while the clock walks to bucket `last`.
  void fill_until(int64_t last) {
    for (int64_t k = 0; k <= last; k++) {
      ptunnel_stats_packet_accepted(&ps, k + 1, false);
      clock.advance(qz_dur_from_ms(500));
    }
    // The loop ends one bucket too far. Stepping back is allowed because no call has yet entered
    // that later bucket; with `last` 40 the clock stands at 20,000 ms, the start of bucket 40.
    clock.now -= qz_dur_from_ms(500);  // inside bucket `last`
  }
};

TEST_F(PtunnelStats, ReadingTrimsToHeldAndFinishedBuckets) {
  fill_until(40);
  // At bucket 40 the ring holds 11 to 40, and 11 to 39 are finished. The first case ends before 11
  // and leaves nothing, the second loses its 6 oldest, and {20, 21} reaches just one bucket too
  // far.
  struct {
    int64_t first;
    int32_t count;
    int64_t want_first;
    int32_t want_count;
    const char *warning;
  } cases[] = {
      {0, 10, 0, 0, "has been overwritten (first_bucket=0, count=10, current_bucket=40)"},
      {5, 30, 11, 24, "has been overwritten (first_bucket=5, count=30, current_bucket=40)"},
      {35, 10, 35, 5, "are in the future (first_bucket=35, count=10, current_bucket=40)"},
      {20, 21, 20, 20, "are in the future (first_bucket=20, count=21, current_bucket=40)"},
      {40, 1, 40, 0, "are in the future"},
      {15, 10, 15, 10, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    log_capture logs(DEBUG_LEVEL_WARNING);
    ptunnel_stats_bucket out[40];
    int64_t first = c.first;
    // Starting at -1 shows that the reader really writes the reset count, even when it returns no
    // buckets.
    int32_t count = c.count, resets = -1;
    ptunnel_stats_get_buckets(&ps, false, &first, &resets, out, &count);
    EXPECT_EQ(count, c.want_count);
    EXPECT_EQ(resets, 0);
    // With nothing to return, the reader leaves first as it was given, so there is no adjusted
    // value to compare.
    if (count) {
      EXPECT_EQ(first, c.want_first);
    }
    for (int32_t i = 0; i < count; i++) {
      // Bucket k got k+1 bytes, so a wrong slot would show: bucket 35 sits in slot 5 and must read
      // 36.
      EXPECT_EQ(out[i].rx_bytes, first + i + 1);
      EXPECT_EQ(out[i].expected_bytes, first + i + 1);
    }
    if (c.warning) {
      EXPECT_TRUE(logs.has(std::string("Requested stats bucket ") + c.warning));
    } else {
      EXPECT_TRUE(logs.take().empty());
    }
  }
}

TEST_F(PtunnelStats, QuietFifteenSecondsReadZero) {
  fill_until(10);
  // Fifteen seconds are exactly 30 buckets, from 10 to 40, so the catch-up clears every slot one
  // by one without skipping ahead.
  clock.advance(qz_dur_from_secs(15));
  ptunnel_stats_bucket out[30];
  int64_t first = 11;  // the oldest still held at bucket 40
  int32_t count = 29, resets;
  ptunnel_stats_get_buckets(&ps, false, &first, &resets, out, &count);
  EXPECT_EQ(count, 29);
  for (int32_t i = 0; i < count; i++) EXPECT_EQ(out[i].rx_bytes, 0) << i;
  // A jump of minutes clears the ring too.
  ptunnel_stats_packet_accepted(&ps, 9, false);
  clock.advance(qz_dur_from_secs(600));
  first = 0, count = 30;
  ptunnel_stats_get_buckets(&ps, false, &first, &resets, out, &count);
  for (int32_t i = 0; i < count; i++) EXPECT_EQ(out[i].rx_bytes, 0) << i;
}

TEST_F(PtunnelStats, CountersLossesAndAverages) {
  // At MTU 576 these fall into classes 3, 0 and 15, the last capped to 4.
  ptunnel_stats_loss(&ps, 2000, 576);
  ptunnel_stats_loss(&ps, 100, 576);
  ptunnel_stats_loss(&ps, 9000, 576);
  ptunnel_stats_packet_sent(&ps, 36);
  ptunnel_stats_packet_accepted(&ps, 10, true);
  ptunnel_stats_gap(&ps, 50);
  ptunnel_stats_rtt_sample(&ps, 1000);
  // The first sample is taken whole, then (2000 + 19 * 1000) / 20 gives 1050.
  ptunnel_stats_rtt_sample(&ps, 2000);
  ptunnel_stats_late_fill(&ps, 400);
  ptunnel_stats_late_outside(&ps);
  ptunnel_stats s;
  ptunnel_stats_get(&ps, false, &s);
  EXPECT_EQ(s.loss_count, 3);
  EXPECT_EQ(s.loss_by_size[3], 1);
  EXPECT_EQ(s.loss_by_size[0], 1);
  EXPECT_EQ(s.loss_by_size[4], 1);
  EXPECT_EQ(s.lost_bytes, 11100);
  EXPECT_EQ(s.tx_packets, 1);
  EXPECT_EQ(s.tx_bytes, 36);
  EXPECT_EQ(s.rx_bytes, 10);
  EXPECT_EQ(s.rtt, 1050);
  EXPECT_EQ(s.reorder_count, 2);
  EXPECT_EQ(s.reorder_delay, 400);

  // Finishes bucket 0; while it was current, the reader would trim it away.
  clock.advance(qz_dur_from_ms(500));
  ptunnel_stats_bucket b;
  int64_t first = 0;
  int32_t count = 1, resets;
  // Called before the read on purpose: the bucket's values must survive it while the reset count
  // goes to 1.
  ptunnel_stats_connection_reset(&ps);
  ptunnel_stats_get_buckets(&ps, false, &first, &resets, &b, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(b.rx_bytes, 10);
  EXPECT_EQ(b.expected_bytes, 50) << "a late packet is not expected again";
  EXPECT_EQ(b.rtt, 1050);
  EXPECT_EQ(b.loss_by_size[3], 1);

  ptunnel_stats_get(&ps, false, &s);
  EXPECT_EQ(s.loss_count, 0) << "a connection reset clears the counters";
  ptunnel_stats_get(&ps, true, &s);
  // Set to 1 again so that the 0 expected below can only come from the idle call.
  count = 1;
  ptunnel_stats_get_buckets(&ps, true, &first, &resets, &b, &count);
  EXPECT_EQ(count, 0);
  // Unlike a connection reset, this empties the ring and puts the reset count back to 0.
  ptunnel_stats_reset_buckets(&ps);
  first = 0, count = 1;
  ptunnel_stats_get_buckets(&ps, false, &first, &resets, &b, &count);
  EXPECT_EQ(count, 0) << "bucket 0 is the current one again";
  EXPECT_EQ(resets, 0);
}

}  // namespace
