/*
 * Checks the stateless converter through its two frame-level entry points, audio_resample and
 * audio_stretch. Each case builds a buffers object, runs one conversion and compares the status,
 * the resulting count and the samples with values worked out by hand. Constant and straight-line
 * inputs are used because linear interpolation reproduces them exactly, which allows equality
 * checks without a tolerance.
 */
#include "base/audio/audio_resample.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Owns the sample storage for one conversion together with the two frames that point into it. The
// frames hold raw pointers to the vectors' data, so the vectors must not be resized while the
// frames are in use. Output starts as -7, a value that shows whether anything was written.
struct buffers {
  std::vector<int16_t> in, out;
  audio_frame_t fin, fout;
  buffers(uint64_t in_rate, std::vector<int16_t> samples, uint64_t out_rate, size_t capacity)
      : in(std::move(samples)), out(capacity, -7) {
    audio_make(&fin, in_rate, in.size(), in.data());
    audio_make(&fout, out_rate, out.size(), out.data());
  }
};

TEST(AudioResample, Lengths) {
  // The last column is the count expected in the output frame afterwards: the produced count on
  // success, the untouched capacity on refusal. For 44100 to 48000 the ratio reduces by 300 to
  // 160:147, so 441 samples become 441 × 160 / 147 = 480.
  struct {
    uint64_t in_rate, out_rate;
    size_t in, capacity;
    error_code want;
    size_t out;
  } cases[] = {
      {8000, 48000, 80, 480, ERROR_SUCCESS, 480},   {8000, 48000, 80, 479, ERROR_OUT_OF_MEMORY, 479},
      {48000, 8000, 480, 80, ERROR_SUCCESS, 80},    {44100, 48000, 441, 480, ERROR_SUCCESS, 480},
      {48000, 44100, 480, 441, ERROR_SUCCESS, 441}, {16000, 16000, 160, 200, ERROR_SUCCESS, 160},
      {32000, 48000, 320, 480, ERROR_SUCCESS, 480}, {48000, 32000, 480, 320, ERROR_SUCCESS, 320},
      // Rates above 65535 keep their ratio.
      {96000, 48000, 960, 480, ERROR_SUCCESS, 480}, {48000, 96000, 480, 960, ERROR_SUCCESS, 960},
      {88200, 44100, 882, 441, ERROR_SUCCESS, 441}, {192000, 8000, 1920, 80, ERROR_SUCCESS, 80},
      // A WAV file at 44101 Hz: L × M far beyond any scratch; refused.
      {44101, 48000, 441, 480, ERROR_NOT_SUPPORTED, 480},
      {48000, 44101, 480, 441, ERROR_NOT_SUPPORTED, 441},
      {8000, 0, 80, 480, ERROR_INVALID_ARGUMENT, 480},
  };
  for (auto c : cases) {
    buffers b(c.in_rate, std::vector<int16_t>(c.in, 100), c.out_rate, c.capacity);
    b.fin.timestamp = 4242;
    EXPECT_EQ(audio_resample(&b.fout, &b.fin), c.want) << c.in_rate << "->" << c.out_rate;
    EXPECT_EQ(b.fout.number_of_samples, c.out) << c.in_rate << "->" << c.out_rate;
    if (c.want == ERROR_SUCCESS) {
      EXPECT_EQ(b.fout.timestamp, 4242);
      // Equal neighbours have zero slope, so every interpolated value must be 100 again, including
      // those after the last input.
      for (size_t i = 0; i < c.out; i++) ASSERT_EQ(b.out[i], 100) << c.in_rate << "->" << c.out_rate << " @" << i;
    } else {
      // A refused conversion must not have started writing.
      EXPECT_EQ(b.out[0], -7);
    }
  }
}

TEST(AudioResample, InterpolatesAndDecimates) {
  // Upsampling by 3: two steps toward the next sample, remainders carried;
  // the last sample repeats the previous slope.
  buffers up(8000, {0, 10, -20}, 24000, 9);
  ASSERT_EQ(audio_resample(&up.fout, &up.fin), ERROR_SUCCESS);
  EXPECT_EQ(up.out, (std::vector<int16_t>{0, 3, 6, 10, 0, -10, -20, -30, -40}));
  // Decimation by 2 picks without filtering.
  buffers down(16000, {1, 2, 3, 4, 5, 6}, 8000, 3);
  ASSERT_EQ(audio_resample(&down.fout, &down.fin), ERROR_SUCCESS);
  EXPECT_EQ(down.out, (std::vector<int16_t>{1, 3, 5}));
  // Extrapolating the last slope past full scale saturates instead of wrapping.
  buffers edge(8000, {-32768, 32767}, 48000, 12);
  ASSERT_EQ(audio_resample(&edge.fout, &edge.fin), ERROR_SUCCESS);
  // Output 6 is the last input itself. Output 11 would be 32767 + 65535 × 5 / 6 = 87379 without
  // the clamp.
  EXPECT_EQ(edge.out[6], 32767);
  EXPECT_EQ(edge.out[11], 32767);
  // 2:3 in chunks: a ramp stays a ramp.
  std::vector<int16_t> r(320);
  for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<int16_t>(3 * i);
  buffers mid(32000, r, 48000, 480);
  ASSERT_EQ(audio_resample(&mid.fout, &mid.fin), ERROR_SUCCESS);
  // Output j lies at input position 2j / 3 on a slope of 3: j = 4 falls two thirds past sample 2,
  // giving 6 + 2 = 8.
  for (size_t j = 0; j < 480; j++) ASSERT_EQ(mid.out[j], static_cast<int16_t>(2 * j)) << j;
}

// Both frames carry the same rate, so a conversion driven by rates would simply copy. The counts
// 100 and 50 reduce to 1:2, which picks every second sample.
TEST(AudioResample, StretchUsesTheCounts) {
  std::vector<int16_t> r(100);
  for (size_t i = 0; i < r.size(); i++) r[i] = static_cast<int16_t>(10 * i);
  buffers half(8000, r, 8000, 50);
  ASSERT_EQ(audio_stretch(&half.fout, &half.fin), ERROR_SUCCESS);
  ASSERT_EQ(half.fout.number_of_samples, 50u);
  for (size_t j = 0; j < 50; j++) ASSERT_EQ(half.out[j], r[2 * j]);
  buffers twice(8000, r, 8000, 200);
  ASSERT_EQ(audio_stretch(&twice.fout, &twice.fin), ERROR_SUCCESS);
  ASSERT_EQ(twice.fout.number_of_samples, 200u);
  // Going from 100 to 200 puts a midpoint after each sample. The last one continues the slope: 990
  // + 5 = 995 = 5 × 199.
  for (size_t j = 0; j < 200; j++) ASSERT_EQ(twice.out[j], static_cast<int16_t>(5 * j));
}

}  // namespace
