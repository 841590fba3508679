#pragma once
// The minimal rational converter by linear interpolation, without state or
// filtering, and its time-stretch form.

#include "base/audio/audio.h"

// Above this the up and down factors' product is refused (44.1 <-> 48 kHz
// needs 23,520).
constexpr uint64_t AUDIO_RESAMPLE_MAX_LM = 32768;

// From in's rate to out's rate; out's count is its capacity on entry.
// 3 when the reduced ratio's L × M is above the limit, 4 when out is too
// small.
error_code audio_resample(audio_frame_t *out, const audio_frame_t *in);
// in's samples squeezed or stretched to exactly out's count.
error_code audio_stretch(audio_frame_t *out, const audio_frame_t *in);

// The interpolation itself: n input samples into n × L / M output samples.
void audio_resample_lm(int16_t *out, const int16_t *in, uint64_t n, uint32_t L, uint32_t M);
