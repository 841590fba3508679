#include "base/audio/phone_volume.h"

#include <algorithm>
#include <cmath>

#include "base/qzc/debug/debug.h"

namespace {

constexpr int32_t gains_db[PHONE_VOLUME_MAX_STEP + 1] = {-30, -26, -22, -18, -14, -11, -8, -6, -4, -2, 0};

int32_t scale_to_gain(float scale) { return static_cast<int32_t>(scale * 65536.0f); }

}  // namespace

void phone_volume_init(phone_volume_t *vol) {
  vol->output_scale_desired = 1.0f;
  vol->output_scale = 1.0f;
  vol->output_gain = AUDIO_GAIN_UNITY;
}

void phone_volume_set_volume(phone_volume_t *vol, int32_t step) {
  if (step < 0 || step > PHONE_VOLUME_MAX_STEP) {
    int32_t clamped = std::clamp(step, 0, PHONE_VOLUME_MAX_STEP);
    QZ_WARN(DEBUG_AUDIO, "Volume step %d out of range, using %d", step, clamped);
    step = clamped;
  }
  vol->output_scale_desired = static_cast<float>(std::pow(10.0, gains_db[step] / 20.0));
  QZ_ASSERT(vol->output_scale_desired <= 1.0f);
  QZ_ASSERT(vol->output_scale_desired >= 0.0f);
}

void phone_volume_start(phone_volume_t *vol) { vol->output_gain = scale_to_gain(vol->output_scale); }

void phone_volume_process(phone_volume_t *vol, audio_frame_t *frame) {
  QZ_ASSERT(ERROR_SUCCESS == audio_apply_gain(frame, frame, vol->output_gain));
  float diff = vol->output_scale_desired - vol->output_scale;
  if (std::fabs(diff) < 0.01f)
    vol->output_scale = vol->output_scale_desired;
  else
    vol->output_scale += diff / 10.0f;
  vol->output_gain = scale_to_gain(vol->output_scale);
}
