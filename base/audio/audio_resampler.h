#pragma once
// The sample-rate converter object with four implementations chosen by
// type, and the dynamic form that re-creates it when a frame's rate
// changes.

#include <cstdint>

#include "base/audio/audio.h"

enum : int32_t {
  AUDIO_RESAMPLER_SIMPLE = 0,   // linear interpolation, ratio from the frames
  AUDIO_RESAMPLER_SPEEX = 1,    // speexdsp at the configured quality
  AUDIO_RESAMPLER_FIR8K = 2,    // 8000 -> 48000 Hz with a 32-tap low-pass
  AUDIO_RESAMPLER_WEBRTC = 3,   // fixed-ratio chains, speexdsp for other ratios
};

struct audio_resampler_config_t {
  int32_t type;
  uint32_t input_rate;
  uint32_t output_rate;
  int32_t quality;  // type 1 (and type 3's other ratios); type 2 requires 0
};

struct audio_resampler_t;

struct audio_resampler_dynamic_t {
  audio_resampler_t *resampler;  // null until first use
  audio_resampler_config_t config;
};

error_code audio_resampler_create(audio_resampler_t **resampler, const audio_resampler_config_t *config);
error_code audio_resampler_destroy(audio_resampler_t *resampler);
// out's count is its capacity on entry and the produced count on return;
// the caller sets out's rate.
error_code audio_resampler_next(audio_resampler_t *resampler, const audio_frame_t *in, audio_frame_t *out);
const audio_resampler_config_t *audio_resampler_get_config(const audio_resampler_t *resampler);

error_code audio_resampler_dynamic_init(audio_resampler_dynamic_t *dynamic, int32_t type, int32_t quality);
error_code audio_resampler_dynamic_next(audio_resampler_dynamic_t *dynamic, const audio_frame_t *in,
                                        audio_frame_t *out);
error_code audio_resampler_dynamic_destroy(audio_resampler_dynamic_t *dynamic);
