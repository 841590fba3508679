// The audio latency floor: what each attached video device adds, the
// steps of ten and the bounds, and when a changed floor reaches the audio.
#include "phone/media/latency_floor.h"

#include <gtest/gtest.h>

namespace {

TEST(LatencyFloor, DeviceKindsStepsAndBounds) {
  const struct {
    int64_t video_ms;
    uint32_t kind;
    int32_t floor;
  } rows[] = {
      {200, 2, 150}, {200, 5, 150}, {200, 6, 150},  // the slower devices add 100 ms
      {200, 3, 110}, {200, 4, 110}, {200, 0, 110}, {200, 7, 110},
      {100, 3, 30},                 // 10, clamped
      {100, 2, 50},  {203, 3, 120},  // rounded up to the next ten
      {-15, 3, 30},  {-400, 2, 30},  // far below
      {480, 6, 400}, {1000, 3, 400},  // never above 400
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.video_ms << " ms, kind " << r.kind);
    EXPECT_EQ(latency_floor_for(r.video_ms, r.kind), r.floor);
  }
}

// Steps of the phone loop 100 ms apart: what each hands the audio.
TEST(LatencyFloor, AFloorRaisedByVideoReturnsTo30TwoSecondsAfterTheVideoStops) {
  latency_floor_t f = LATENCY_FLOOR_INITIAL;
  qz_time now = qz_dur_from_secs(1000);
  auto step = [&](bool video, bool audio, int64_t v, uint32_t kind) {
    now += qz_dur_from_ms(100);
    return latency_floor_step(&f, video, audio, v, kind, now);
  };
  // An audio-only call leaves the audio's own floor alone.
  EXPECT_EQ(step(false, true, 100, 0), -1);
  // Video asking 200 ms on a slow device: at once, and again at every step.
  EXPECT_EQ(step(true, true, 200, 5), 150);
  EXPECT_EQ(step(true, true, 200, 5), 150);
  // The video stops, the audio runs on: 150 holds for 2 s, then 30.
  const qz_time stopped = now + qz_dur_from_ms(100);
  int32_t got = step(false, true, 0, 5);
  while (now - stopped < qz_dur_from_secs(2)) {
    EXPECT_EQ(got, -1) << qz_dur_to_ms(now - stopped) << " ms after the video stopped";
    got = step(false, true, 0, 5);
  }
  EXPECT_EQ(got, 30);
  EXPECT_EQ(step(false, true, 0, 5), 30);
  // Video again within the call, then the call ends: 30 at once.
  EXPECT_EQ(step(true, true, 300, 2), 250);
  EXPECT_EQ(step(false, false, 0, 2), 30);
}

}  // namespace
