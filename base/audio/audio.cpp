/*
 * Sizes, fills, copies, reverses and mixes frames of 16-bit samples, and allocates them singly or
 * in groups. A frame is a header pointing at its samples, and audio_size turns its count into the
 * byte length for memset and memmove. The create functions allocate headers and samples separately
 * and join them through audio_make; the destroy functions free both, so they must get only frames
 * that came from create.
 */
#include "base/audio/audio.h"

#include <algorithm>
#include <cstring>

#include "base/qzc/os/alloc.h"

uint64_t audio_size(const audio_frame_t *frame) { return 2 * frame->number_of_samples; }

void audio_make(audio_frame_t *frame, uint64_t sample_rate, uint64_t number_of_samples, int16_t *samples) {
  frame->sample_rate = sample_rate;
  frame->number_of_samples = number_of_samples;
  frame->samples = samples;
  frame->timestamp = 0;
}

void audio_silence(audio_frame_t *frame) {
  if (frame->number_of_samples) memset(frame->samples, 0, audio_size(frame));
}

// Multiplying first keeps the precision: 441 samples at 44100 Hz give 441000 / 44100 = 10. A zero
// rate yields 0 instead of a division by zero.
uint64_t audio_duration_ms(const audio_frame_t *frame) {
  return frame->sample_rate ? frame->number_of_samples * 1000 / frame->sample_rate : 0;
}

// dst's count is read as its capacity, then replaced by src's. The timestamp is not copied, so
// callers carry it over themselves.
error_code audio_copy(audio_frame_t *dst, const audio_frame_t *src) {
  if (audio_size(dst) < audio_size(src)) return ERROR_INVALID_ARGUMENT;
  dst->sample_rate = src->sample_rate;
  dst->number_of_samples = src->number_of_samples;
  if (src->number_of_samples && dst->samples != src->samples)
    memmove(dst->samples, src->samples, audio_size(src));
  return ERROR_SUCCESS;
}

void audio_reverse(audio_frame_t *frame) {
  if (frame->number_of_samples > 1) std::reverse(frame->samples, frame->samples + frame->number_of_samples);
}

error_code audio_mix(audio_frame_t *dst, const audio_frame_t *src) {
  if (dst->sample_rate != src->sample_rate || dst->number_of_samples != src->number_of_samples)
    return ERROR_INVALID_ARGUMENT;
  int16_t *d = dst->samples;
  const int16_t *s = src->samples;
  for (uint64_t i = 0; i < dst->number_of_samples; i++) {
    // The 32-bit sum leaves room for the clamp: 30000 + 10000 = 40000 is stored as 32767 instead
    // of wrapping.
    int32_t sum = static_cast<int32_t>(d[i]) + s[i];
    d[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
  }
  return ERROR_SUCCESS;
}

audio_frame_t *audio_frame_create(uint64_t sample_rate, uint64_t number_of_samples) {
  if (number_of_samples > UINT64_MAX / 4) return nullptr;
  auto *frame = static_cast<audio_frame_t *>(small_alloc(sizeof(audio_frame_t)));
  // A zero-sample frame still gets a buffer, so that a null pointer always
  // means failure.
  auto *samples = static_cast<int16_t *>(small_alloc(std::max<uint64_t>(number_of_samples, 1) * 2));
  if (!frame || !samples) {
    small_free(frame);
    small_free(samples);
    return nullptr;
  }
  audio_make(frame, sample_rate, number_of_samples, samples);
  return frame;
}

audio_frame_t *audio_frame_create_multi(uint64_t sample_rate, uint64_t number_of_samples, uint64_t count) {
  if (count == 0 || count > UINT64_MAX / sizeof(audio_frame_t)) return nullptr;
  if (number_of_samples && count > UINT64_MAX / 2 / number_of_samples) return nullptr;
  auto *frames = static_cast<audio_frame_t *>(small_alloc(count * sizeof(audio_frame_t)));
  auto *samples = static_cast<int16_t *>(small_alloc(std::max<uint64_t>(count * number_of_samples, 1) * 2));
  if (!frames || !samples) {
    small_free(frames);
    small_free(samples);
    return nullptr;
  }
  // The frames share one sample block: with 480 samples each, frame 2 starts at samples + 960.
  for (uint64_t k = 0; k < count; k++)
    audio_make(&frames[k], sample_rate, number_of_samples, samples + k * number_of_samples);
  return frames;
}

void audio_frame_destroy(audio_frame_t *frame) {
  if (!frame) return;
  small_free(frame->samples);
  small_free(frame);
}

// The first frame's samples pointer is the start of the shared block, so destroying that frame
// releases the whole group. No other frame of the group may be destroyed on its own.
void audio_frame_destroy_multi(audio_frame_t *frames) { audio_frame_destroy(frames); }
