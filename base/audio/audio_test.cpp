#include "base/audio/audio.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

audio_frame_t frame_of(std::vector<int16_t> &v, uint64_t rate = 8000) {
  audio_frame_t f;
  audio_make(&f, rate, v.size(), v.data());
  return f;
}

TEST(AudioFrame, BasicsAndCopy) {
  std::vector<int16_t> a = {1, 2, 3, 4, 5};
  audio_frame_t f = frame_of(a, 48000);
  EXPECT_EQ(audio_size(&f), 10u);
  EXPECT_EQ(f.timestamp, 0);
  audio_reverse(&f);
  EXPECT_EQ(a, (std::vector<int16_t>{5, 4, 3, 2, 1}));
  std::vector<int16_t> b(480);
  audio_frame_t ten_ms = frame_of(b, 48000);
  EXPECT_EQ(audio_duration_ms(&ten_ms), 10u);

  // Into a smaller frame: refused, nothing touched.
  std::vector<int16_t> small = {9, 9};
  audio_frame_t s = frame_of(small, 16000);
  s.timestamp = 77;
  EXPECT_EQ(audio_copy(&s, &f), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(small, (std::vector<int16_t>{9, 9}));
  EXPECT_EQ(s.sample_rate, 16000u);
  // Into a larger one: its count becomes the source's, its timestamp stays.
  f.timestamp = 5;
  ten_ms.timestamp = 99;
  ASSERT_EQ(audio_copy(&ten_ms, &f), ERROR_SUCCESS);
  EXPECT_EQ(ten_ms.number_of_samples, 5u);
  EXPECT_EQ(ten_ms.timestamp, 99);
  EXPECT_EQ(b[0], 5);
  audio_silence(&ten_ms);
  EXPECT_EQ(b[4], 0);
}

TEST(AudioFrame, MixSaturatesAndRefusesMismatch) {
  struct {
    int16_t d, s, want;
  } cases[] = {{30000, 10000, 32767}, {-30000, -10000, -32768}, {32767, 32767, 32767},
               {-32768, -32768, -32768}, {100, -300, -200},     {32767, -32768, -1}};
  for (auto c : cases) {
    std::vector<int16_t> d = {c.d}, s = {c.s};
    audio_frame_t fd = frame_of(d), fs = frame_of(s);
    ASSERT_EQ(audio_mix(&fd, &fs), ERROR_SUCCESS);
    EXPECT_EQ(d[0], c.want) << c.d << " + " << c.s;
  }
  // Two full-scale 10 ms frames.
  std::vector<int16_t> d(80), s(80);
  for (size_t i = 0; i < 80; i++) d[i] = s[i] = i % 2 ? 32767 : -32768;
  audio_frame_t fd = frame_of(d), fs = frame_of(s);
  ASSERT_EQ(audio_mix(&fd, &fs), ERROR_SUCCESS);
  for (size_t i = 0; i < 80; i++) ASSERT_EQ(d[i], i % 2 ? 32767 : -32768);

  std::vector<int16_t> e(79, 1), f(80, 1);
  audio_frame_t fe = frame_of(e), ff = frame_of(f, 16000);
  EXPECT_EQ(audio_mix(&fd, &fe), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(audio_mix(&fd, &ff), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(d[0], -32768);
  audio_frame_t none1 = {8000, 0, nullptr, 0}, none2 = {8000, 0, nullptr, 0};
  EXPECT_EQ(audio_mix(&none1, &none2), ERROR_SUCCESS);
}

TEST(AudioGain, RoundsTowardMinusInfinityThenSaturates) {
  struct {
    int32_t gain;
    int16_t in, want;
  } cases[] = {
      {32768, -1, -1},        {32768, 1, 0},          {32768, 1001, 500},    {32768, -1001, -501},
      {131072, 20000, 32767}, {131072, -20000, -32768}, {0, -123, 0},        {65535, -1, -1},
      {65535, 32767, 32766},  {98304, 3, 4},          {-65536, -32768, 32767}, {1, 32767, 0},
  };
  for (auto c : cases) {
    std::vector<int16_t> v = {c.in};
    audio_frame_t f = frame_of(v);
    ASSERT_EQ(audio_apply_gain(&f, &f, c.gain), ERROR_SUCCESS);
    EXPECT_EQ(v[0], c.want) << c.gain << " x " << c.in;
  }
}

TEST(AudioGain, CapacityTimestampAndUnity) {
  std::vector<int16_t> src = {1000, -1000, 7}, dst(2);
  audio_frame_t s = frame_of(src, 32000), d = frame_of(dst, 8000);
  s.timestamp = 1234;
  EXPECT_EQ(audio_apply_gain(&d, &s, 32768), ERROR_INSUFFICIENT_RESOURCES);
  dst.resize(4, 55);
  d = frame_of(dst, 8000);
  ASSERT_EQ(audio_apply_gain(&d, &s, 65536), ERROR_SUCCESS);
  EXPECT_EQ(d.number_of_samples, 3u);
  EXPECT_EQ(d.sample_rate, 32000u);
  EXPECT_EQ(d.timestamp, 1234);
  EXPECT_EQ(dst, (std::vector<int16_t>{1000, -1000, 7, 55}));
  ASSERT_EQ(audio_apply_gain(&d, &s, 16384), ERROR_SUCCESS);
  EXPECT_EQ(dst, (std::vector<int16_t>{250, -250, 1, 55}));
}

TEST(AudioGain, RampStepIsUnsigned32Bit) {
  struct {
    uint32_t rate, ms, want;
  } cases[] = {
      {8000, 10, 2936799232u / 80},  {48000, 10, 2936799232u / 480}, {32000, 20, 2936799232u / 640},
      {16000, 0, 0},
      // 48000 × 100000 wraps in 32 bits before the division by 1000.
      {48000, 100000, 2936799232u / ((48000u * 100000u) / 1000u)},
      // Shorter than one sample: no ramp instead of a division by zero.
      {8000, 0, 0}, {100, 5, 0},
  };
  for (auto c : cases) EXPECT_EQ(audio_set_gain_ramp(c.rate, c.ms), c.want) << c.rate << " " << c.ms;
}

TEST(AudioGain, RampMovesTowardTargetWithoutPassingIt) {
  const uint32_t step = audio_set_gain_ramp(8000, 10);
  for (int32_t target : {65536, 0}) {
    std::vector<int16_t> v(80, 20000);
    audio_frame_t f = frame_of(v);
    int32_t current = target == 0 ? 65536 : 0;
    audio_ramp_gain(&f, step, target, &current);
    int32_t last_gain = -1;
    for (size_t i = 0; i < v.size(); i++) {
      // Sample i carries gain start ± (i + 1) × step / 65536.
      int64_t delta = static_cast<int64_t>((i + 1) * uint64_t{step} / 65536);
      int64_t g = target ? std::min<int64_t>(target, delta) : std::max<int64_t>(0, 65536 - delta);
      ASSERT_EQ(v[i], static_cast<int16_t>((g * 20000) >> 16)) << i;
      last_gain = static_cast<int32_t>(g);
    }
    EXPECT_EQ(current, last_gain);
    // A 10 ms ramp at this step covers 44811 of the 65536.
    EXPECT_EQ(target ? current : 65536 - current, 44811);
    // Further frames finish the move and then stay.
    for (int k = 0; k < 3; k++) {
      std::vector<int16_t> w(80, 20000);
      audio_frame_t g = frame_of(w);
      audio_ramp_gain(&g, step, target, &current);
    }
    EXPECT_EQ(current, target);
  }
  // Step 0 jumps straight to the target.
  std::vector<int16_t> v(4, -3);
  audio_frame_t f = frame_of(v);
  int32_t current = 65536;
  audio_ramp_gain(&f, 0, 32768, &current);
  EXPECT_EQ(current, 32768);
  EXPECT_EQ(v, (std::vector<int16_t>(4, -2)));
}

TEST(AudioGainDeathTest, ZeroRateAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(audio_set_gain_ramp(0, 10), "Sample rate cannot be zero");
}

TEST(AudioFrame, CreateMultiSlicesOneBuffer) {
  audio_frame_t *frames = audio_frame_create_multi(16000, 160, 3);
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(frames[1].samples, frames[0].samples + 160);
  EXPECT_EQ(frames[2].samples, frames[0].samples + 320);
  EXPECT_EQ(frames[2].sample_rate, 16000u);
  audio_frame_destroy_multi(frames);
  EXPECT_EQ(audio_frame_create_multi(16000, 160, 0), nullptr);
  audio_frame_t *one = audio_frame_create(8000, 80);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->number_of_samples, 80u);
  EXPECT_EQ(one->timestamp, 0);
  audio_frame_destroy(one);
  audio_frame_destroy(nullptr);
  audio_frame_destroy_multi(nullptr);
}

}  // namespace
