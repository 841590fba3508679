// The loudspeaker volume: kept in the pushed settings, saved to the service
// when the user changed it, and shown through the "audio" state.
#include "phone/common/controller/devices/controller_volume.h"

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"

namespace {

constexpr uint32_t VOLUME_MAX = 10;

uint32_t last_change_device = 0;
// -1 means that no saved change has happened since start or since controller_volume_destroy.
qz_time last_change_time = -1;

}  // namespace

void controller_volume_create() {}

void controller_volume_destroy() {
  last_change_device = 0;
  last_change_time = -1;
}

uint32_t controller_volume_get_for_device(uint32_t) { return model_get_phone()->pushed.volume; }

void controller_volume_set(uint32_t device, uint32_t volume, bool save) {
  // Out-of-range requests are ignored, not clamped, and push no state either.
  if (volume > VOLUME_MAX) return;
  model_phone_t *phone = model_get_phone();
  if (phone->pushed.volume != volume) {
    QZ_DEBUG(DEBUG_PHONE, "Volume %u -> %u (device %u)", phone->pushed.volume, volume, device);
    phone->pushed.volume = volume;
    if (save) {
      model_settings_schedule_save_to_pbx();
      // Device and time are recorded for saved changes only, so a change made with save false
      // leaves the previous record standing.
      last_change_device = device;
      last_change_time = time_internal_clock();
    }
  }
  state_update_push_by_type(STATE_TYPE_AUDIO);
}

void controller_volume_increase(uint32_t device, bool save) {
  uint32_t v = controller_volume_get_for_device(device);
  // Stops at the top by itself: from 10 it asks for 10 again, since 11 would be refused by
  // controller_volume_set and the state push would be lost with it.
  controller_volume_set(device, v < VOLUME_MAX ? v + 1 : VOLUME_MAX, save);
}

void controller_volume_decrease(uint32_t device, bool save) {
  uint32_t v = controller_volume_get_for_device(device);
  // The test for zero matters because v is unsigned: 0 - 1 would wrap to 4294967295, which
  // controller_volume_set refuses.
  controller_volume_set(device, v > 0 ? v - 1 : 0, save);
}

void controller_volume_get_last_change(uint32_t *device, qz_time *time) {
  *device = last_change_device;
  *time = last_change_time;
}
