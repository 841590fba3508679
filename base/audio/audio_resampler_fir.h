#pragma once
// Type 2: 8000 (or 8001) Hz up to 48000 Hz by interpolation and a 32-tap
// low-pass whose history carries across frames.

#include <cstdint>

#include "base/audio/audio.h"

struct audio_resampler_fir_t {
  uint32_t input_rate;
  uint32_t output_rate;
  uint32_t up;    // L
  uint32_t down;  // M
  int64_t history[32];  // 16.16 samples
  uint32_t index;
};

error_code audio_resampler_fir_init(audio_resampler_fir_t *fir, uint32_t input_rate, uint32_t output_rate,
                                    int32_t quality);
error_code audio_resampler_fir_next(audio_resampler_fir_t *fir, const audio_frame_t *in, audio_frame_t *out);
