#pragma once
// The audio latency floor that lip sync asks of the jitter buffer while a
// call has video: what the video needs plus what the attached video
// device adds, in steps of 10 ms between 30 and 400. Without video the
// floor falls back to 30 ms, 2 s late while audio runs on, so a brief gap
// in the video does not make the audio jump twice.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

struct latency_floor_t {
  int32_t floor_ms;
  qz_time apply;  // -1: nothing stored to apply
};

constexpr latency_floor_t LATENCY_FLOOR_INITIAL = {30, -1};

// The floor for `video_ms` of latency that lip sync requires (100 when it
// cannot say) with the attached video device of `kind`.
int32_t latency_floor_for(int64_t video_ms, uint32_t kind);

// One phone-loop step: the floor to hand the Audio component now, or -1.
// `video_ms` matters only while video runs.
int32_t latency_floor_step(latency_floor_t *f, bool video_running, bool audio_running, int64_t video_ms,
                           uint32_t kind, qz_time now);
