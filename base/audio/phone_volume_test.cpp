#include "base/audio/phone_volume.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace {

int16_t process_one(phone_volume_t *vol, int16_t value) {
  std::vector<int16_t> v(80, value);
  audio_frame_t f;
  audio_make(&f, 8000, v.size(), v.data());
  phone_volume_process(vol, &f);
  return v[0];
}

TEST(PhoneVolume, FullVolumeLeavesSamples) {
  phone_volume_t vol;
  phone_volume_init(&vol);
  phone_volume_set_volume(&vol, 10);
  for (int i = 0; i < 3; i++) EXPECT_EQ(process_one(&vol, -12345), -12345);
  EXPECT_EQ(vol.output_gain, 65536);
}

TEST(PhoneVolume, GlideToStepZero) {
  phone_volume_t vol;
  phone_volume_init(&vol);
  phone_volume_set_volume(&vol, 0);
  EXPECT_FLOAT_EQ(vol.output_scale_desired, 0.031622777f);
  EXPECT_EQ(process_one(&vol, 20000), 20000);  // still unity
  EXPECT_EQ(vol.output_gain, 59189);
  EXPECT_EQ(process_one(&vol, 20000), (59189 * 20000) >> 16);
  int frames = 2;
  while (vol.output_scale != vol.output_scale_desired && frames < 100) {
    process_one(&vol, 20000);
    frames++;
  }
  EXPECT_EQ(frames, 45);
  EXPECT_EQ(vol.output_gain, static_cast<int32_t>(vol.output_scale_desired * 65536.0f));
}

TEST(PhoneVolume, StartTakesCurrentScale) {
  phone_volume_t vol;
  phone_volume_init(&vol);
  phone_volume_set_volume(&vol, 5);
  phone_volume_start(&vol);
  EXPECT_EQ(vol.output_gain, 65536);
  process_one(&vol, 1);
  process_one(&vol, 1);
  phone_volume_start(&vol);
  EXPECT_EQ(vol.output_gain, static_cast<int32_t>(vol.output_scale * 65536.0f));
  EXPECT_LT(vol.output_scale, 1.0f);
  EXPECT_GT(vol.output_scale, vol.output_scale_desired);
}

// Steps come from the model and the local API: out of range they are
// clamped, logged, and never index past the table.
TEST(PhoneVolume, OutOfRangeStepsAreClamped) {
  struct {
    int32_t step;
    int32_t as;
  } cases[] = {{-1, 0}, {11, 10}, {-2147483647 - 1, 0}, {2147483647, 10}, {1000, 10}};
  for (auto c : cases) {
    phone_volume_t vol, ref;
    phone_volume_init(&vol);
    phone_volume_init(&ref);
    log_capture logs;
    phone_volume_set_volume(&vol, c.step);
    phone_volume_set_volume(&ref, c.as);
    EXPECT_EQ(vol.output_scale_desired, ref.output_scale_desired) << c.step;
    EXPECT_TRUE(logs.has("out of range, using " + std::to_string(c.as))) << c.step;
  }
}

}  // namespace
