// volume, audio_mute, ringer_mute, system_mic_mute and system_speaker_mute.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/media/audio_mute.h"

namespace {

// Turns volume and mute requests into calls on the controllers and the audio layer. Volume picks a
// device, works out an absolute or stepped target, holds it within 0 to 10 and sets it. Audio mute
// compares the request with the phone's state and asks the PBX controller for a change when one is
// needed, while the other mutes pass a required boolean to a setter. Bad arguments leave their
// error in the action and the handlers still return ERROR_SUCCESS, so the reply carries the error.
constexpr int64_t VOLUME_MAX = 10;

bool present(action *a, const char *name) {
  arbitree_node *node = nullptr;
  return arbitree_find_in_object(a->args, &node, name) == ERROR_SUCCESS;
}

// The current audio device is the default, so a missing argument is no failure here. False means
// the action already holds an error and the caller must stop.
bool volume_device(action *a, uint32_t *device) {
  *device = controller_media_get_audio_device();
  char name[16];
  error_code err = action_arg_string(a, "device", name, sizeof name);
  if (err == ERROR_NOT_FOUND) {
    // The failed lookup leaves a missing-argument error behind. Without this reset the volume
    // would change and the reply would still report a failure.
    action_set_error(a, 0, nullptr);
    return true;
  }
  if (err != ERROR_SUCCESS) return false;
  if (strcmp(name, "ringer") == 0) {
    *device = controller_media_get_ringing_device();
  } else if (strcmp(name, "handset") == 0) {
    *device = AUDIO_DEVICE_HANDSET;
  } else if (strcmp(name, "speaker") == 0) {
    *device = AUDIO_DEVICE_SPEAKER;
  } else if (strcmp(name, "adjunct") == 0) {
    *device = AUDIO_DEVICE_VIDEO_ADJUNCT;
  } else if (strcmp(name, "incall") == 0) {
    // Without the room system, incall keeps the device read at the top.
    if (model_lync_room_system_attached()) *device = AUDIO_DEVICE_VIDEO_ADJUNCT;
  } else {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "unknown device \"%s\"", name);
    return false;
  }
  return true;
}

error_code action_volume(action *a) {
  uint32_t device = 0;
  if (!volume_device(a, &device)) return ERROR_SUCCESS;
  // Presence is counted before a value is read: absolute with direction gives 2, no argument gives
  // 0, and both are refused.
  int given = present(a, "absolute") + present(a, "relative") + present(a, "direction");
  if (given != 1) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "must specify exactly one of absolute, relative or direction");
    return ERROR_SUCCESS;
  }
  int64_t volume = 0;
  if (present(a, "absolute")) {
    if (action_arg_integer(a, "absolute", &volume) != ERROR_SUCCESS) return ERROR_SUCCESS;
  } else {
    int64_t step = 0;
    if (present(a, "relative")) {
      if (action_arg_integer(a, "relative", &step) != ERROR_SUCCESS) return ERROR_SUCCESS;
    } else {
      char direction[16];
      if (action_arg_string(a, "direction", direction, sizeof direction) != ERROR_SUCCESS) return ERROR_SUCCESS;
      if (strcmp(direction, "up") == 0) {
        step = 1;
      } else if (strcmp(direction, "down") == 0) {
        step = -1;
      } else {
        action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "direction must be \"up\" or \"down\"");
        return ERROR_SUCCESS;
      }
    }
    // Any step past the whole range lands on its end: no sum can overflow.
    if (step > VOLUME_MAX) step = VOLUME_MAX;
    if (step < -VOLUME_MAX) step = -VOLUME_MAX;
    // The signed sum may leave the range until the clamp below: 3 with a step of -10 gives -7,
    // which ends as 0.
    volume = static_cast<int64_t>(controller_volume_get_for_device(device)) + step;
  }
  if (volume < 0) volume = 0;
  if (volume > VOLUME_MAX) volume = VOLUME_MAX;
  QZ_INFO(DEBUG_ACTION, "Set device %d volume to %d.", static_cast<int>(device), static_cast<int>(volume));
  controller_volume_set(device, static_cast<uint32_t>(volume), true);
  return ERROR_SUCCESS;
}

error_code action_audio_mute(action *a) {
  int32_t button = 0;
  if (action_arg_button(a, &button) != ERROR_SUCCESS) return ERROR_SUCCESS;
  bool muted = model_get_phone()->audio_mute != 0;
  // The PBX call carries no wanted state, so on and off are sent only when the phone's state
  // differs: on while muted sends nothing, off while muted sends the request.
  bool send = button == ACTION_BUTTON_TOGGLE || (button == ACTION_BUTTON_ON && !muted) ||
              (button == ACTION_BUTTON_OFF && muted);
  if (send && !controller_pbx_audio_mute()) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return ERROR_SUCCESS;
}

// A required boolean handed to a setter.
error_code set_flag(action *a, const char *name, void (*set)(bool)) {
  // A missing or mistyped value leaves the reader's error in the action and the setter is not
  // called.
  bool value = false;
  if (action_arg_boolean(a, name, &value) == ERROR_SUCCESS) set(value);
  return ERROR_SUCCESS;
}

// The argument is "mute" here but "muted" in the two system actions.
error_code action_ringer_mute(action *a) { return set_flag(a, "mute", audio_set_ringer_mute); }
error_code action_system_mic_mute(action *a) { return set_flag(a, "muted", audio_set_microphone_system_mute); }
error_code action_system_speaker_mute(action *a) { return set_flag(a, "muted", audio_set_speaker_system_mute); }

action_handler action_audio_handlers[] = {
    {nullptr, "volume", action_volume, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "audio_mute", action_audio_mute, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ringer_mute", action_ringer_mute, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "system_mic_mute", action_system_mic_mute, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "system_speaker_mute", action_system_speaker_mute, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(audio, action_audio_handlers)
