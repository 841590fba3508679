#pragma once
// The loudspeaker volume the core applies itself: a step 0..10 maps through
// a decibel table to a scale, and the applied scale glides toward it frame
// by frame so that a change is not heard as a click.

#include <cstdint>

#include "base/audio/audio.h"

constexpr int32_t PHONE_VOLUME_MAX_STEP = 10;

struct phone_volume_t {
  float output_scale_desired;
  float output_scale;
  int32_t output_gain;  // output_scale in 16.16
};

void phone_volume_init(phone_volume_t *vol);
// A step outside 0..10 is clamped (and logged): it comes from the model and
// the local API.
void phone_volume_set_volume(phone_volume_t *vol, int32_t step);
void phone_volume_start(phone_volume_t *vol);
void phone_volume_process(phone_volume_t *vol, audio_frame_t *frame);
