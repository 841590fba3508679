/*
 * Scales samples by a 16.16 gain, either fixed for a whole frame or moving toward a target sample
 * by sample. audio_set_gain_ramp turns a ramp length into a step, which audio_ramp_gain applies in
 * place; the caller keeps the current gain between frames so the ramp continues across them.
 */
#include <algorithm>
#include <cstring>

#include "base/audio/audio.h"
#include "base/qzc/debug/debug.h"

error_code audio_apply_gain(audio_frame_t *dst, const audio_frame_t *src, int32_t gain) {
  if (dst->number_of_samples < src->number_of_samples) return ERROR_INSUFFICIENT_RESOURCES;
  if (gain == AUDIO_GAIN_UNITY) {
    // The capacity check above already guarantees that the copy fits. audio_copy leaves the
    // timestamp alone, hence the separate assignment.
    if (dst != src) audio_copy(dst, src);
    dst->timestamp = src->timestamp;
    return ERROR_SUCCESS;
  }
  dst->sample_rate = src->sample_rate;
  dst->number_of_samples = src->number_of_samples;
  dst->timestamp = src->timestamp;
  const int16_t *s = src->samples;
  int16_t *d = dst->samples;
  const uint64_t n = src->number_of_samples;
  // Both bounds are strict because -65536 × -32768 is 2^31, one more than a signed 32-bit product
  // can hold.
  if (gain > -65536 && gain < 65536) {
    // The product fits 32 bits, which vectorises; >> on a negative value
    // rounds toward minus infinity as the 64-bit form does.
    for (uint64_t i = 0; i < n; i++) d[i] = static_cast<int16_t>(std::clamp((gain * s[i]) >> 16, -32768, 32767));
  } else {
    for (uint64_t i = 0; i < n; i++) d[i] = audio_scale_sample(gain, s[i]);
  }
  return ERROR_SUCCESS;
}

uint32_t audio_set_gain_ramp(uint32_t sample_rate, uint32_t ramp_ms) {
  QZ_ASSERT(sample_rate != 0, "Sample rate cannot be zero");
  if (ramp_ms == 0) return 0;
  // Unsigned 32-bit throughout, as the ramp's users expect: a long ramp at a
  // high rate wraps rather than widening.
  uint32_t samples = sample_rate * ramp_ms / 1000u;
  uint32_t step = samples ? 2936799232u / samples : 0;
  QZ_TRACE(DEBUG_AUDIO, "Set ramp to %u", step);
  return step;
}

void audio_ramp_gain(audio_frame_t *frame, uint32_t step, int32_t target_gain, int32_t *current_gain) {
  int16_t *s = frame->samples;
  uint64_t n = frame->number_of_samples;
  // A zero step jumps straight to the target. This path also serves a finished ramp, where unity
  // gain leaves the samples untouched.
  if (step == 0 || *current_gain == target_gain) {
    *current_gain = target_gain;
    if (target_gain != AUDIO_GAIN_UNITY)
      for (uint64_t i = 0; i < n; i++) s[i] = audio_scale_sample(target_gain, s[i]);
    return;
  }
  const int64_t current = *current_gain;
  int64_t gain = current;
  for (uint64_t i = 0; i < n; i++) {
    // Each delta is computed from the frame's start, so fractions are not lost per sample: step
    // 6118331 gives 93, 186, 280, where adding 93 each time would reach only 279.
    int64_t delta = static_cast<int64_t>((i + 1) * static_cast<uint64_t>(step) / 65536);
    gain = target_gain > current ? std::min<int64_t>(target_gain, current + delta)
                                 : std::max<int64_t>(target_gain, current - delta);
    QZ_ASSERT(gain >= 0 && gain <= 65536);
    s[i] = audio_scale_sample(static_cast<int32_t>(gain), s[i]);
  }
  if (n) *current_gain = static_cast<int32_t>(gain);
}
