// The camera controller: pan, tilt and zoom movements of the attached
// device's cameras (near end) and of the far end's camera through the
// service, repeated while a button is held; presets, the default position,
// camera selection, position queries and slow tracking.
#include <cctype>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_be32.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/controller/device/controller_device.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

namespace {

enum : uint8_t {
  FRAME_CAMERA_CONTROL = 99,
  FRAME_CAMERA_SELECT = 104,
  FRAME_CAMERA_GET_POSITIONS = 106,
  FRAME_CAMERA_GOTO_POSITIONS = 107,
  FRAME_CAMERA_DEFAULT = 109,
  FRAME_CAMERA_CLEAR_DEFAULT = 111,
  FRAME_SLOW_TRACKING = 144,
};

enum : uint32_t {
  ITEM_CAMERA_CONTROL = 1344,
  ITEM_VALUE = 1345,
  ITEM_SEQUENCE = 1346,
  ITEM_DURATION = 1347,
  MAX_VALUES = 4,
  LOCAL_DURATION_MS = 200,
  NO_PRESET = 0xFFFFFFFFu,
};

constexpr int64_t REPEAT_MS = 100;
constexpr int64_t SLOW_TRACKING_SECONDS = 60;
constexpr int64_t LOCAL_ACTION = -1;

// One held movement, near or far. The counter outlives the movements and hands out their numbers,
// while sequence is the number that the repeats and the release of the current one share. The
// duration is what goes out while active; a release sends 0 instead.
struct camera_action {
  uint32_t which;
  uint32_t counter;
  bool active;
  uint32_t values[MAX_VALUES];
  uint32_t count;
  uint32_t sequence;
  int64_t service_sequence;  // -1: a local action
  uint32_t duration;
  qz_time next_send;
  controller_timer timer;
};

camera_action near_end = {CAMERA_DESTINATION_NEAR, 1, false, {}, 0, 0, LOCAL_ACTION, 0, 0, {}};
camera_action far_end = {CAMERA_DESTINATION_FAR, 1, false, {}, 0, 0, LOCAL_ACTION, 0, 0, {}};
// The call that a far-end or forwarded movement is bound to. Both actions share this one variable,
// and timer_fired compares it with the active call.
uint32_t call_id;
bool in_established_call;
// Tells "no control forwarded yet" from a last control whose sequence was 0.
bool forwarded_seen;
uint32_t last_forwarded;

qz_time now() { return time_internal_clock(); }

// Hands out sequence numbers and skips 0 on overflow: after 0xFFFFFFFF the counter wraps to 0, is
// set to 1, and the next movement gets 1.
uint32_t next_sequence(camera_action *a) {
  if (a->counter == 0) a->counter = 1;
  uint32_t v = a->counter++;
  if (a->counter == 0) a->counter = 1;
  return v;
}


// Writes 12 bytes, namely key, the value's length of 4 and the value, all big-endian, and returns
// the position after them.
uint8_t *put_item(uint8_t *p, uint32_t key, uint32_t value) {
  p = controller_put_be32(p, key);
  p = controller_put_be32(p, 4);
  return controller_put_be32(p, value);
}

// Sends the action's present state; the caller sets active first, since an inactive action goes
// out with duration 0, which is the release. The far end gets a request through the service with
// the first value alone, the near end a device frame with all the stored values.
void send_action(const camera_action *a) {
  uint32_t duration = a->active ? a->duration : 0;
  if (a->which == CAMERA_DESTINATION_FAR) {
    controller_pbx_control_camera(a->count ? a->values[0] : 0, a->sequence, duration);
    return;
  }
  // Room for the container's 8-byte header and six 12-byte items (four values, sequence,
  // duration), 80 bytes in all.
  uint8_t payload[8 + (MAX_VALUES + 2) * 12];
  uint8_t *p = controller_put_be32(payload, ITEM_CAMERA_CONTROL);
  uint8_t *length = p;
  p += 4;
  for (uint32_t i = 0; i < a->count; i++) p = put_item(p, ITEM_VALUE, a->values[i]);
  p = put_item(p, ITEM_SEQUENCE, a->sequence);
  p = put_item(p, ITEM_DURATION, duration);
  // The container's length is filled in last and leaves out its own header. With two values there
  // are four items: p stands at 56, length at 4, so 56 - 4 - 4 = 48.
  controller_put_be32(length, static_cast<uint32_t>(p - length - 4));
  controller_device_send_frame(FRAME_CAMERA_CONTROL, payload, static_cast<size_t>(p - payload));
}

void timer_fired(qzloop_timer *, void *arg);

qzloop_timer *timer_of(camera_action *a) {
  return controller_timer_get(&a->timer, a->which == CAMERA_DESTINATION_NEAR ? "near_end_timer" : "far_end_timer");
}

// Brings the timer in line with the action, so it must run after active or next_send changes. An
// inactive action has its timer cancelled.
void update_timer(camera_action *a) {
  qzloop_timer *t = timer_of(a);
  if (!a->active) {
    qzloop_timer_cancel(t);
    return;
  }
  qz_time at = now();
  // A due time that has already passed is replaced by one a full interval from now, so a late loop
  // does not send a burst to catch up.
  qz_time when = a->next_send > at ? a->next_send : at + qz_dur_from_ms(REPEAT_MS);
  qzloop_timer_schedule_abs(t, when, timer_fired, a);
}

// A near-end movement started locally needs no call; a far-end or forwarded one must end with its
// call.
bool belongs_to_call(const camera_action *a) {
  return a->which == CAMERA_DESTINATION_FAR || a->service_sequence != LOCAL_ACTION;
}

// The id must match as well as the state, so a movement does not carry over to another call, and a
// call that leaves the in-call state ends it too.
bool call_still_there() {
  const model_call_t *call = model_get_phone()->active_call;
  return call && call->evsip_id == call_id && call->evsip_state == CALL_STATE_INCALL;
}

void timer_fired(qzloop_timer *, void *arg) {
  camera_action *a = static_cast<camera_action *>(arg);
  if (!a->active) return;
  if (belongs_to_call(a) && !call_still_there()) {
    // With the call gone the movement ends without a release being sent; update_timer then just
    // cancels the timer.
    a->active = false;
    update_timer(a);
    return;
  }
  send_action(a);
  // Counting from the due time and not from now keeps the rhythm: a repeat due at 200 ms that runs
  // at 203 ms is still followed by one at 300 ms.
  a->next_send += qz_dur_from_ms(REPEAT_MS);
  update_timer(a);
}

// Clearing active before sending is what turns this last message into the release, with the same
// values and sequence as the repeats.
void stop_running(camera_action *a) {
  a->active = false;
  send_action(a);
  update_timer(a);
}

void copy_values(camera_action *a, const uint32_t *values, uint32_t count) {
  // Values past the fourth are dropped, which keeps send_action within its payload buffer.
  a->count = count < MAX_VALUES ? count : MAX_VALUES;
  if (a->count) memcpy(a->values, values, a->count * sizeof values[0]);
}

const model_call_t *established_call() {
  const model_call_t *call = model_get_phone()->active_call;
  return call && call->evsip_state == CALL_STATE_INCALL ? call : nullptr;
}

// A camera of the device that is there: an index the service sends beyond
// the three records counts as absent.
bool camera_present(uint32_t camera) {
  const controller_camera_record *c = controller_device_camera(camera);
  return c && c->status != 0;
}

// Compares the first eight characters, ignoring case, so "_*auto*_" matches and so does a longer
// name that begins with it.
bool tracking_preset(const model_camera_preset_t *preset) {
  static const char auto_name[] = "_*AUTO*_";
  for (size_t i = 0; i < sizeof auto_name - 1; i++) {
    qz_wchar c = preset->name[i];
    // The range check comes first because toupper is defined only for unsigned char values and
    // EOF, and a wide character may lie beyond them.
    if (c > 0x7F || toupper(static_cast<int>(c)) != auto_name[i]) return false;
  }
  return true;
}

// The present cameras' positions of a preset, as frames 107 and 109 carry
// them, each logged; the payload's end. preset: -1 for the default.
uint8_t *put_positions(uint8_t *p, const model_camera_preset_t *preset, int preset_index) {
  bool tracking = tracking_preset(preset);
  uint32_t active = controller_device_get_record()->active_camera;
  for (uint32_t cam = 0; cam < MODEL_CAMERA_POSITIONS; cam++) {
    const model_camera_position_t *pos = &preset->positions[cam];
    // A position that is not valid leaves no gap, because each entry starts with its camera's
    // index. The payload's length tells how many there are.
    if (!pos->valid) continue;
    // The sign of the zoom marks a tracking preset: a stored 300 goes out as -300.
    int32_t zoom = tracking ? -pos->zoom : pos->zoom;
    if (preset_index < 0)
      QZ_INFO(DEBUG_PHONE, "Setting default camera pos, cam=%d, pan=%d, tilt=%d, zoom=%d active cam=%u, tracking=%d",
              static_cast<int>(cam), pos->pan, pos->tilt, zoom, active, tracking ? 1 : 0);
    else
      QZ_INFO(DEBUG_PHONE,
              "Moving cameras to preset=%d, cam=%d, pan=%d, tilt=%d, zoom=%d active cam=%u, tracking=%d",
              preset_index, static_cast<int>(cam), pos->pan, pos->tilt, zoom, active, tracking ? 1 : 0);
    // Each entry takes 16 bytes, so callers provide MODEL_CAMERA_POSITIONS * 16 bytes from p on.
    p = controller_put_be32(p, cam);
    p = controller_put_be32(p, static_cast<uint32_t>(pos->pan));
    p = controller_put_be32(p, static_cast<uint32_t>(pos->tilt));
    p = controller_put_be32(p, static_cast<uint32_t>(zoom));
  }
  return p;
}

}  // namespace

// Starts a held movement: the first message goes out at once, and the timer repeats it every 100
// ms until controller_camera_stop_action, or for the far end until the call is gone.
void controller_camera_start_action(uint32_t which, const uint32_t *values, uint32_t count) {
  if (which > CAMERA_DESTINATION_FAR) return;
  camera_action *a = which == CAMERA_DESTINATION_NEAR ? &near_end : &far_end;
  if (which == CAMERA_DESTINATION_NEAR) {
    // A camera moved by hand no longer stands at a preset.
    model_get_phone()->current_preset = NO_PRESET;
    state_update_push_by_type(STATE_TYPE_VIDEO);
  }
  // The previous movement is released under its own sequence before the new one overwrites the
  // values and takes the next number.
  if (a->active) stop_running(a);
  if (which == CAMERA_DESTINATION_FAR) {
    const model_call_t *call = established_call();
    // The action is inactive at this point, so without an established call nothing is left
    // running.
    if (!call) return;
    call_id = call->evsip_id;
  }
  a->active = true;
  copy_values(a, values, count);
  a->sequence = next_sequence(a);
  a->service_sequence = LOCAL_ACTION;
  a->duration = LOCAL_DURATION_MS;
  send_action(a);
  a->next_send = now() + qz_dur_from_ms(REPEAT_MS);
  update_timer(a);
}

void controller_camera_stop_action(uint32_t which) {
  if (which > CAMERA_DESTINATION_FAR) return;
  camera_action *a = which == CAMERA_DESTINATION_NEAR ? &near_end : &far_end;
  if (a->active) stop_running(a);
}

// Applies a control forwarded by the service to the near-end camera. A repeated sequence counts
// only while that control is still active: 500 with duration 300 moves, 500 again is sent again,
// 500 with 0 releases, and a further 500 is dropped.
void controller_camera_forward_to_vm(const uint32_t *values, uint32_t count, uint32_t sequence, uint32_t duration) {
  camera_action *a = &near_end;
  bool repeat = forwarded_seen && sequence == last_forwarded;
  if (repeat && !(a->active && a->service_sequence == sequence)) return;
  forwarded_seen = true;
  last_forwarded = sequence;
  // A local movement is released first, whereas an earlier forwarded one is simply overwritten.
  if (a->active && a->service_sequence == LOCAL_ACTION) stop_running(a);
  const model_call_t *call = established_call();
  if (!call) return;
  // Duration 0 is the far end's release: the action turns inactive, so send_action sends 0 and
  // update_timer cancels the repeats.
  a->active = duration != 0;
  call_id = call->evsip_id;
  copy_values(a, values, count);
  // The device gets a number from our own counter, a new one even for a repeated control; the
  // service's number serves to recognise repeats.
  a->sequence = next_sequence(a);
  a->service_sequence = sequence;
  a->duration = duration;
  // By the time update_timer runs this is no longer in the future, so the first repeat comes 100
  // ms from then.
  a->next_send = now();
  send_action(a);
  update_timer(a);
}

bool controller_camera_select(uint32_t camera) {
  if (!camera_present(camera)) return false;
  controller_device_get_record()->active_camera = camera;
  error_code err;
  // The index goes out in the host's byte order, unlike the numbers in the other frames here,
  // which pass through controller_put_be32.
  if (!controller_device_send_frame(FRAME_CAMERA_SELECT, &camera, sizeof camera, &err)) {
    QZ_WARN(DEBUG_PHONE, "Failed to send camera select message (res=%p{error})", &err);
    return false;
  }
  model_get_phone()->current_preset = NO_PRESET;
  state_update_push_by_type(STATE_TYPE_VIDEO);
  return true;
}

bool controller_camera_goto_preset(uint32_t index) {
  model_phone_t *phone = model_get_phone();
  if (index >= MODEL_CAMERA_PRESETS || !phone->camera_presets[index].valid) return false;
  const model_camera_preset_t *preset = &phone->camera_presets[index];
  // The result is ignored, so an absent camera does not keep the others from moving. It must run
  // before current_preset is set below, because a successful selection resets that to NO_PRESET.
  controller_camera_select(preset->active_index);
  uint8_t payload[MODEL_CAMERA_POSITIONS * 16];
  uint8_t *end = put_positions(payload, preset, static_cast<int>(index));
  error_code err;
  if (!controller_device_send_frame(FRAME_CAMERA_GOTO_POSITIONS, payload, static_cast<size_t>(end - payload), &err))
    QZ_WARN(DEBUG_PHONE, "Failed to send camera preset set message (res=%p{error})", &err);
  phone->current_preset = index;
  phone->camera_times[0] = now();
  state_update_push_by_type(STATE_TYPE_VIDEO);
  return true;
}

// Preset 0 is the default position. If it is not valid, the device is told to clear its default
// with an empty frame; otherwise it gets the camera to select, followed by the positions.
void controller_camera_send_default_preset() {
  model_phone_t *phone = model_get_phone();
  const model_camera_preset_t *preset = &phone->camera_presets[0];
  error_code err;
  if (!preset->valid) {
    QZ_INFO(DEBUG_PHONE, "Clearing default camera position");
    if (!controller_device_send_frame(FRAME_CAMERA_CLEAR_DEFAULT, nullptr, 0, &err))
      QZ_WARN(DEBUG_PHONE, "Failed to send clear camera default position message (res=%p{error})", &err);
    return;
  }
  phone->current_preset = 0;
  state_update_push_by_type(STATE_TYPE_VIDEO);
  uint32_t camera = preset->active_index;
  if (!camera_present(camera)) {
    uint32_t active = controller_device_get_record()->active_camera;
    QZ_WARN(DEBUG_PHONE,
            "The selected camera of the default preset (cam=%d) is not connected, using the currently active cam=%d",
            static_cast<int>(camera), static_cast<int>(active));
    camera = active;
  }
  // Four bytes more than a goto payload, for the camera index in front of the positions.
  uint8_t payload[4 + MODEL_CAMERA_POSITIONS * 16];
  uint8_t *end = put_positions(controller_put_be32(payload, camera), preset, -1);
  if (!controller_device_send_frame(FRAME_CAMERA_DEFAULT, payload, static_cast<size_t>(end - payload), &err))
    QZ_WARN(DEBUG_PHONE, "Failed to send camera default position message (res=%p{error})", &err);
}

void controller_camera_collect_positions(uint32_t request_id) {
  uint8_t payload[4];
  controller_put_be32(payload, request_id);
  QZ_INFO(DEBUG_PHONE, "Sending get on pcomms, req_id=%u", request_id);
  error_code err;
  if (!controller_device_send_frame(FRAME_CAMERA_GET_POSITIONS, payload, sizeof payload, &err))
    QZ_WARN(DEBUG_PHONE, "Failed to send camera preset get message (res=%p{error})", &err);
}

// Turns slow tracking on once the active call is more than 60 seconds old and off when that no
// longer holds. It sets no timer, so the mode changes only when this is called.
void controller_camera_update() {
  const model_phone_t *phone = model_get_phone();
  const model_call_t *call = phone->active_call;
  bool wanted = false;
  if (call && call->start_time != 0) {
    // The start time is in seconds and clock_offset shifts it onto the local clock. At exactly 60
    // seconds the mode is still off, at 61 it is on.
    int64_t established = call->start_time + phone->clock_offset;
    wanted = qz_dur_to_secs(now()) - established > SLOW_TRACKING_SECONDS;
  }
  // A frame goes out only when the mode changes, so frequent calls cost the device nothing.
  if (wanted == in_established_call) return;
  in_established_call = wanted;
  uint32_t mode = wanted ? 1 : 0;
  uint8_t payload[4];
  controller_put_be32(payload, mode);
  QZ_INFO(DEBUG_PHONE, "Setting slow tracking mode = %d", static_cast<int>(mode));
  error_code err;
  if (!controller_device_send_frame(FRAME_SLOW_TRACKING, payload, sizeof payload, &err))
    QZ_WARN(DEBUG_PHONE, "Failed to send camera slow tracking message (res=%p{error})", &err);
}
