#pragma once
// The audio frame every producer and consumer exchanges (10 ms of signed
// 16-bit mono samples by convention) and the per-frame operations on it.
// Gains are 16.16 fixed point: 65536 is unity.

#include <cstdint>

#include "base/qzc/debug/error.h"

struct audio_frame_t {
  uint64_t sample_rate;
  // Capacity on entry to a function that fills the frame, the filled count
  // on return.
  uint64_t number_of_samples;
  int16_t *samples;  // not owned, except for frames made by audio_frame_create*
  int64_t timestamp;
};

constexpr int32_t AUDIO_GAIN_UNITY = 65536;

uint64_t audio_size(const audio_frame_t *frame);
void audio_make(audio_frame_t *frame, uint64_t sample_rate, uint64_t number_of_samples, int16_t *samples);
void audio_silence(audio_frame_t *frame);
uint64_t audio_duration_ms(const audio_frame_t *frame);
error_code audio_copy(audio_frame_t *dst, const audio_frame_t *src);
void audio_reverse(audio_frame_t *frame);
error_code audio_mix(audio_frame_t *dst, const audio_frame_t *src);

audio_frame_t *audio_frame_create(uint64_t sample_rate, uint64_t number_of_samples);
audio_frame_t *audio_frame_create_multi(uint64_t sample_rate, uint64_t number_of_samples, uint64_t count);
void audio_frame_destroy(audio_frame_t *frame);
void audio_frame_destroy_multi(audio_frame_t *frames);

// dst and src may be the same frame.
error_code audio_apply_gain(audio_frame_t *dst, const audio_frame_t *src, int32_t gain);
uint32_t audio_set_gain_ramp(uint32_t sample_rate, uint32_t ramp_ms);
void audio_ramp_gain(audio_frame_t *frame, uint32_t step, int32_t target_gain, int32_t *current_gain);

// (gain × sample) >> 16, rounding toward minus infinity, saturated.
inline int16_t audio_scale_sample(int32_t gain, int16_t sample) {
  int64_t v = (static_cast<int64_t>(gain) * sample) >> 16;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}
