/*
 * Drives both meters with a hand-moved clock, so that frame gaps and bucket edges fall on exact
 * values. The fixture sets the clock before each test, and each test advances it between samples.
 */
#include "base/qzc/time/rates.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

qz_time fake_now;
class Rates : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = qz_dur_from_secs(1000);
    time_init_with_time_clock([] { return fake_now; });
  }
  void TearDown() override { time_init_with_time_clock(nullptr); }
};

TEST_F(Rates, FrameRateOfEvenFrames) {
  framerate m;
  framerate_start(&m);
  EXPECT_EQ(framerate_rolling(&m), 0);
  // Fifty frames wrap the ring of 32, so this also covers replaced intervals: 32 / (32 * 0.04 s) =
  // 25.
  for (int i = 0; i < 50; i++) {
    fake_now += qz_dur_from_ms(40);
    framerate_next(&m);
  }
  EXPECT_DOUBLE_EQ(framerate_rolling(&m), 25);
  EXPECT_DOUBLE_EQ(framerate_last(&m), 25);
  EXPECT_DOUBLE_EQ(framerate_total_mean(&m), 25);
}

TEST_F(Rates, FramesUnderAMicrosecondApartCountAsOneTick) {
  framerate m;
  framerate_start(&m);
  fake_now += qz_dur_from_ms(40);
  framerate_next(&m);
  // All three gaps come to 0 whole microseconds, the last one by a single clock tick.
  for (qz_dur apart : {qz_dur(0), qz_dur(1), qz_dur_from_us(1) - 1}) {
    fake_now += apart;
    framerate_next(&m);
    EXPECT_DOUBLE_EQ(framerate_last(&m), 1) << apart;
  }
  EXPECT_TRUE(std::isfinite(framerate_rolling(&m)));
  EXPECT_GT(framerate_rolling(&m), 0);
}

TEST_F(Rates, BitRateOverCompletedBuckets) {
  bitrate m;
  bitrate_start(&m, qz_dur_from_ms(100));
  // The samples fall at 0 to 90 ms, and the clock ends at 100 ms, the bucket's edge.
  for (int i = 0; i < 10; i++) {
    bitrate_next(&m, 1000);
    fake_now += qz_dur_from_ms(10);
  }
  EXPECT_EQ(bitrate_rolling(&m), 0);  // the first bucket is not finished
  // A sample exactly at the bucket's end starts the next bucket.
  bitrate_next(&m, 1000);
  EXPECT_EQ(m.buckets_completed, 1);
  // The finished bucket holds 10000 bits over 0.1 s; the new sample counts only in the overall
  // rate.
  EXPECT_DOUBLE_EQ(bitrate_rolling(&m), 100000);
  EXPECT_DOUBLE_EQ(bitrate_overall(&m), 110000);

  // A pause of 20 intervals leaves 19 empty buckets behind.
  fake_now += qz_dur_from_ms(100) * 20;
  bitrate_next(&m, 0);
  EXPECT_EQ(m.buckets_completed, 21);
  EXPECT_DOUBLE_EQ(bitrate_rolling(&m), 11000.0 / 2.1);
  // A pause of 64 intervals or more clears the ring.
  fake_now += qz_dur_from_ms(100) * 64;
  bitrate_next(&m, 500);
  EXPECT_EQ(m.sum, 0);
  EXPECT_EQ(m.bucket_bits, 500);
}

}  // namespace
