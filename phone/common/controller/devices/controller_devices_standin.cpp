// Stand-in until the volume controller is built: the volume is the phone's
// stored one.

#include "base/qzc/debug/debug.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"

uint32_t controller_volume_get_for_device(uint32_t) { return model_get_phone()->pushed.volume; }

void controller_volume_set(uint32_t device, uint32_t volume, bool save) {
  // A volume above 10 is dropped whole, not clamped to 10.
  if (volume > 10) return;
  model_phone_t *phone = model_get_phone();
  if (phone->pushed.volume != volume) {
    phone->pushed.volume = volume;
    // Reached only when the value differs, so repeating the current volume schedules no save.
    if (save) model_settings_schedule_save_to_pbx();
  }
  QZ_DEBUG(DEBUG_PHONE, "controller_volume_set(%u, %u)", device, volume);
  // Pushed even when the volume stayed the same.
  state_update_push_by_type(STATE_TYPE_AUDIO);
}
