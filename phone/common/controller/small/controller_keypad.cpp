// The keypad: what a key sends the service and plays locally.
#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/controller_media_tones.h"
#include "phone/common/controller/devices/controller_volume.h"
#include "phone/common/controller/small/controller_small.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_calls.h"

namespace {

constexpr uint32_t ACTION_HANDSET = 519, ACTION_HEADSET = 520, ACTION_SPEAKER = 521;
constexpr uint32_t KEY_SENT_AS_INPUT = 0x80000000u;

bool keypad_enabled = true;

void send_digit(uint32_t key) {
  const model_call_t *call = model_get_phone()->active_call;
  if (call && call->evsip_state == CALL_STATE_INCALL) {
    controller_media_keypad_pressed(key, true);
    return;
  }
  qz_wchar text[2];
  input_to_str(key, text, 2);
  text[0] |= KEY_SENT_AS_INPUT;
  controller_pbx_send_digits(text, 0);
  controller_media_keypad_pressed(key, false);
}

void toggle_handset() {
  uint32_t &state = model_get_phone()->keypad_modal_state;
  state = state ? 0 : 1;
}

}  // namespace

void controller_keypad_enable(bool enable) { keypad_enabled = enable; }

bool controller_keypad_enabled() { return keypad_enabled; }

bool controller_keypad_key_down(uint32_t key) {
  if (!keypad_enabled) return false;
  model_phone_t *phone = model_get_phone();
  if (key >= KEYPAD_KEY_DIGIT_0 && key <= KEYPAD_KEY_HASH) {
    send_digit(key);
    return true;
  }
  switch (key) {
    case KEYPAD_KEY_BACKSPACE:
      if (phone->active_call) {
        const qz_wchar backspace[2] = {KEYPAD_KEY_BACKSPACE, 0};
        controller_pbx_send_digits(backspace, 0);
      }
      break;
    case KEYPAD_KEY_HANDSET:
      controller_pbx_send_offhook_action(ACTION_HANDSET);
      toggle_handset();
      break;
    case KEYPAD_KEY_HOME: controller_pbx_home(); break;
    case KEYPAD_KEY_VOLUME_DOWN: controller_volume_decrease(controller_media_get_audio_device(), true); break;
    case KEYPAD_KEY_VOLUME_UP: controller_volume_increase(controller_media_get_audio_device(), true); break;
    case KEYPAD_KEY_HEADSET: controller_pbx_send_offhook_action(ACTION_HEADSET); break;
    case KEYPAD_KEY_VIDEO_MUTE:
      if (phone->attached_device != 0) controller_pbx_video_mute();
      break;
    case KEYPAD_KEY_AUDIO_MUTE: controller_pbx_audio_mute(); break;
    case KEYPAD_KEY_SPEAKER: controller_pbx_send_offhook_action(ACTION_SPEAKER); break;
    case KEYPAD_KEY_SCHEDULED_CONFERENCE:
      if (const model_scheduled_conference_t *c = model_get_first_scheduled_conference())
        controller_pbx_join_scheduled_conference(c->id, 0, 0);
      break;
    case KEYPAD_KEY_SEEN: phone->keypad_key_seen = 1; break;
    default: break;
  }
  return true;
}

bool controller_keypad_update_modal_device_state(uint32_t key) {
  if (key == KEYPAD_KEY_HANDSET) {
    toggle_handset();
    controller_pbx_update_handset(model_get_phone()->keypad_modal_state);
  }
  return true;
}
