// ds_* actions: choose the camera, microphone and speaker by unique id, and
// ask the phone loop to list or reopen the devices.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/transport/pcomms.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/phone_media.h"

namespace {

// Applies a choice of camera, microphone or speaker and passes the other device requests to the
// phone loop as messages. A selection looks the unique id up in the model's list for that kind,
// copies the record into the local settings and saves them. A camera choice also updates the
// list's chosen index, pushes the state if that changed, and is sent on as a message built from
// the settings just written. The settings must therefore be filled before the send.
constexpr uint8_t PCOMMS_MSG_SET_CAMERA = 19;
constexpr uint8_t PCOMMS_STREAM_CONTROL = 255;
// Must hold the header and two text fields: 20 + 2 * MODEL_DEVICE_TEXT_SIZE may not exceed 1536,
// so a field can be at most 758 bytes.
constexpr size_t PCOMMS_FRAME_SIZE = 1536;
constexpr size_t PCOMMS_HEADER_SIZE = 20;

enum device_kind { DEVICE_CAMERA, DEVICE_MICROPHONE, DEVICE_SPEAKER };

// The kind's list and its selected record in the settings (model id, then
// unique id).
model_device_list_t *device_list(device_kind kind, char **model_id, char **unique_id) {
  // The returned pointers lead into the shared model, so writing through them changes the live
  // settings.
  model_phone_t *phone = model_get_phone();
  switch (kind) {
    case DEVICE_CAMERA:
      *model_id = phone->local.camera_name;
      *unique_id = phone->local.camera_id;
      return &phone->cameras;
    case DEVICE_MICROPHONE:
      *model_id = phone->local.microphone_name;
      *unique_id = phone->local.microphone_id;
      return &phone->microphones;
    default:
      *model_id = phone->local.speaker_name;
      *unique_id = phone->local.speaker_id;
      return &phone->speakers;
  }
}

// Cuts the text to leave room for a terminator and zeroes the rest of the field. The camera
// message copies whole fields, so without the fill it would carry the tail of an earlier, longer
// name. The target must be a full MODEL_DEVICE_TEXT_SIZE field.
void copy_text(char *out, const char *text) {
  size_t n = strnlen(text, MODEL_DEVICE_TEXT_SIZE - 1);
  memcpy(out, text, n);
  memset(out + n, 0, MODEL_DEVICE_TEXT_SIZE - n);
}

error_code send_camera(action *a) {
  const model_local_settings_t &local = model_get_phone()->local;
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0x00, 0x00, 0x01, 0x00, PCOMMS_MSG_SET_CAMERA, PCOMMS_STREAM_CONTROL};
  const size_t payload = 2 * MODEL_DEVICE_TEXT_SIZE;
  // The payload length is split low byte first: a payload of 512 would give 0 here and 2 in the
  // next byte.
  frame[6] = payload & 0xFF;
  frame[7] = payload >> 8;
  // The model id comes first and the unique id second, each at its full fixed width.
  memcpy(frame + PCOMMS_HEADER_SIZE, local.camera_name, MODEL_DEVICE_TEXT_SIZE);
  memcpy(frame + PCOMMS_HEADER_SIZE + MODEL_DEVICE_TEXT_SIZE, local.camera_id, MODEL_DEVICE_TEXT_SIZE);
  error_code err = pcomms_send(phone_pcomms_context(), frame, 0);
  if (err != ERROR_SUCCESS) {
    // The failure goes into the reply only. The choice has already been stored and saved, and is
    // not undone.
    action_set_error(a, ACTION_ERROR_INTERNAL, "Could not send PCOMMS_MSG_SET_CAMERA: %d", static_cast<int>(err));
  }
  return ERROR_SUCCESS;
}

error_code select_device(action *a, device_kind kind) {
  char id[MODEL_DEVICE_TEXT_SIZE];
  if (action_arg_string(a, "id", id, sizeof id) != ERROR_SUCCESS) return ERROR_SUCCESS;
  char *model_id = nullptr, *unique_id = nullptr;
  model_device_list_t *list = device_list(kind, &model_id, &unique_id);
  // The count is capped so that the search stays inside the entries array.
  uint32_t count = list->count < MODEL_DEVICE_LIST_MAX ? list->count : uint32_t{MODEL_DEVICE_LIST_MAX};
  uint32_t index = 0;
  while (index < count && strncmp(list->entries[index].unique_id, id, MODEL_DEVICE_TEXT_SIZE) != 0) index++;
  // An empty list ends here too, with index and count both 0, and nothing has been changed yet.
  if (index == count) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "Device unique ID does not match any known devices ('%s')", id);
    return ERROR_SUCCESS;
  }
  copy_text(model_id, list->entries[index].model_id);
  copy_text(unique_id, list->entries[index].unique_id);
  // Only the camera list has its chosen index kept here, so a microphone or speaker choice pushes
  // no state. Choosing the current camera again skips the push but is still saved and sent.
  if (kind == DEVICE_CAMERA && list->chosen != index) {
    list->chosen = index;
    state_update_push_by_type(STATE_TYPE_DEVICE_SELECTION);
  }
  model_settings_save_to_mmc();
  return kind == DEVICE_CAMERA ? send_camera(a) : ERROR_SUCCESS;
}

error_code action_ds_camera_select(action *a) { return select_device(a, DEVICE_CAMERA); }
error_code action_ds_microphone_select(action *a) { return select_device(a, DEVICE_MICROPHONE); }
error_code action_ds_speaker_select(action *a) { return select_device(a, DEVICE_SPEAKER); }

error_code action_ds_refresh_audio(action *) {
  // Posting leaves the work to the phone loop, so success means that the request was queued, not
  // that the devices have been listed.
  ploop_message_post_empty(PMSG_AUDIO_DEVICES_CHANGED);
  return ERROR_SUCCESS;
}

error_code action_ds_refresh_video(action *) {
  ploop_message_post_empty(PMSG_VIDEO_DEVICES_CHANGED);
  return ERROR_SUCCESS;
}

error_code action_ds_force_audio_open(action *a) {
  bool open = false;
  // The message is posted only after a good read; otherwise the reader's error becomes the reply.
  if (action_arg_boolean(a, "open", &open) == ERROR_SUCCESS) ploop_message_post_i(PMSG_FORCE_AUDIO_IO_OPEN, open);
  return ERROR_SUCCESS;
}

error_code action_ds_set_mic_gain(action *a) {
  int64_t gain = 0;
  if (action_arg_integer(a, "gain", &gain) == ERROR_SUCCESS) ploop_message_post_i(PMSG_SET_MIC_GAIN, gain);
  return ERROR_SUCCESS;
}

error_code action_ds_init_audio(action *) {
  ploop_message_post_empty(PMSG_AUDIO_INIT);
  return ERROR_SUCCESS;
}

action_handler action_device_selection_handlers[] = {
    {nullptr, "ds_camera_select", action_ds_camera_select, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ds_microphone_select", action_ds_microphone_select, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ds_speaker_select", action_ds_speaker_select, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ds_refresh_audio", action_ds_refresh_audio, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ds_refresh_video", action_ds_refresh_video, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "ds_force_audio_open", action_ds_force_audio_open, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "ds_set_mic_gain", action_ds_set_mic_gain, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "ds_init_audio", action_ds_init_audio, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(device_selection, action_device_selection_handlers)
