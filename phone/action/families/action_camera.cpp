// camera_select and camera_control: the attached device's cameras, near and
// far end. A timed movement is stopped by the action pass once it is due.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/controller/controller_orders.h"

namespace {

// Selects a camera by index and moves, stops or presets the near or far one. A control request is
// read in a fixed order: preset first, then stop, then direction with a duration, and the first
// one that applies ends the handler. Starting a movement records its destination and end time in
// one shared record, and the update function, run by the action pass, sends the stop once the
// clock reaches that end. There is no timer of its own, so the stop comes with the first pass at
// or after the end.
constexpr int64_t CAMERA_DEFAULT_DURATION_MS = 100;

// One record serves both destinations, so it remembers only the latest timed movement.
struct camera_movement {
  bool in_progress;
  uint32_t destination;
  qz_time end;
} movement;

// An optional boolean: absent is false; false with the error left set when
// present with another type.
bool optional_boolean(action *a, const char *name, bool *value) {
  *value = false;
  if (action_arg_boolean(a, name, value) == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
    *value = false;
  }
  // Looks at the action's error, not at the reader's result, so the action must hold no error when
  // this is called.
  return a->error == ACTION_ERROR_NONE;
}

// now + ms without overflow: far-off ends are the furthest time there is.
qz_time end_time(qz_time now, int64_t ms) {
  const int64_t per_ms = qz_dur_from_ms(1);
  qz_dur d;
  // Dividing the limit avoids multiplying first, which could itself overflow.
  if (ms > INT64_MAX / per_ms) {
    d = INT64_MAX;
  } else if (ms < INT64_MIN / per_ms) {
    d = INT64_MIN;
  } else {
    d = ms * per_ms;
  }
  qz_time end;
  // The sum can still overflow with a duration that fits: now = 5 plus INT64_MAX wraps, and the
  // positive sign of d picks INT64_MAX as the end.
  if (__builtin_add_overflow(now, d, &end)) end = d > 0 ? INT64_MAX : INT64_MIN;
  return end;
}

error_code action_camera_select(action *a) {
  int64_t index = 0;
  if (action_arg_integer(a, "index", &index) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // The check is on the 64-bit value, before the cast: 4294967296 would otherwise become camera 0.
  if (index < 0 || index >= CONTROLLER_CAMERAS) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "camera %lld out of range", static_cast<long long>(index));
    return ERROR_SUCCESS;
  }
  const controller_camera_record *camera = controller_device_camera(static_cast<uint32_t>(index));
  if (!camera || camera->status == 0) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "camera %lld not connected", static_cast<long long>(index));
    return ERROR_SUCCESS;
  }
  QZ_INFO(DEBUG_ACTION, "Select camera %lld.", static_cast<long long>(index));
  if (!controller_camera_select(static_cast<uint32_t>(index))) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "camera %lld select went wrong somehow", static_cast<long long>(index));
  }
  return ERROR_SUCCESS;
}

error_code action_camera_control(action *a) {
  bool local = false, remote = false;
  if (!optional_boolean(a, "local", &local) || !optional_boolean(a, "remote", &remote)) return ERROR_SUCCESS;
  if (local && remote) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "camera control cannot be both local and remote");
    return ERROR_SUCCESS;
  }
  uint32_t destination = remote ? CAMERA_DESTINATION_FAR : CAMERA_DESTINATION_NEAR;
  int64_t preset = 0;
  error_code err = action_arg_integer(a, "preset", &preset);
  if (err == ERROR_SUCCESS) {
    if (remote) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "camera preset not available for remote");
    } else if (preset < 0 || preset > UINT32_MAX || !controller_camera_goto_preset(static_cast<uint32_t>(preset))) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid camera preset");
    }
    return ERROR_SUCCESS;
  }
  // A preset of the wrong type already has its error set, so it must not fall through to a
  // movement.
  if (err != ERROR_NOT_FOUND) return ERROR_SUCCESS;
  action_set_error(a, 0, nullptr);
  bool stop = false;
  if (!optional_boolean(a, "stop", &stop)) return ERROR_SUCCESS;
  if (stop) {
    controller_camera_stop_action(destination);
    movement.in_progress = false;
    return ERROR_SUCCESS;
  }
  char direction[16];
  if (action_arg_string(a, "direction", direction, sizeof direction) != ERROR_SUCCESS) return ERROR_SUCCESS;
  static const struct {
    const char *name;
    uint32_t code;
  } codes[] = {{"up", 3}, {"down", 4}, {"left", 1}, {"right", 2}, {"zoom-in", 5}, {"zoom-out", 6}};
  uint32_t code = 0;
  for (const auto &c : codes) {
    if (strcmp(direction, c.name) == 0) code = c.code;
  }
  // The codes start at 1, so 0 is free to mean that no name matched.
  if (code == 0) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid command string \"%s\"", direction);
    return ERROR_SUCCESS;
  }
  int64_t duration = CAMERA_DEFAULT_DURATION_MS;
  if (action_arg_integer(a, "duration", &duration) == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
    duration = CAMERA_DEFAULT_DURATION_MS;
  } else if (a->error) {
    return ERROR_SUCCESS;
  }
  QZ_INFO(DEBUG_ACTION, "Camera control: dest %u dir %u for %lldms.", destination, code,
          static_cast<long long>(duration));
  controller_camera_start_action(destination, &code, 1);
  movement.in_progress = true;
  movement.destination = destination;
  // A zero or negative duration gives an end that has already come, so the next pass stops the
  // movement.
  movement.end = end_time(time_internal_clock(), duration);
  return ERROR_SUCCESS;
}

void action_camera_control_update() {
  if (!movement.in_progress || time_internal_clock() < movement.end) return;
  QZ_INFO(DEBUG_ACTION, "Camera control: dest %u stop.", movement.destination);
  controller_camera_stop_action(movement.destination);
  // Clearing the flag keeps later passes from sending the stop again.
  movement.in_progress = false;
}

action_handler action_camera_handlers[] = {
    {nullptr, "camera_select", action_camera_select, ACTION_FEATURE_CAMERA, nullptr},
    {nullptr, "camera_control", action_camera_control, ACTION_FEATURE_CAMERA, action_camera_control_update},
};

}  // namespace

ACTION_REGISTER_FAMILY(camera, action_camera_handlers)
