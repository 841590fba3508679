// Video actions: screen sharing, camera mute, self view and picture in
// picture, and the active call's layouts.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/common/controller/controller_devices.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"

namespace {

// featureAvailabilities of the call's PC (screen) sharing.
constexpr uint32_t PC_AVAILABLE = 2;
// The gap up to 6 matters to action_share_pc: a has_screen_sharing value other than 2, 3 or 6,
// such as the 1 used in the test, counts as unsupported.
constexpr uint32_t PC_ENABLED = 3;
// Handled like PC_ENABLED, so a share that is still starting can already be stopped, and a second
// "on" sends nothing.
constexpr uint32_t PC_ENABLING = 6;
constexpr uint32_t LAYOUT_REMOTE_VIDEO = 2;
constexpr uint32_t LAYOUT_LOCAL_PC = 3;
constexpr uint32_t LAYOUT_REMOTE_CONTENT = 4;

// On null the error is already recorded in the action, so callers only have to return. They return
// ERROR_SUCCESS because the failure travels in the action and not in the return code.
model_call_t *active_call(action *a) {
  model_call_t *call = model_get_phone()->active_call;
  if (!call) action_set_error(a, ACTION_ERROR_INVALID_STATE, "no active call");
  return call;
}

// Looks only for the name, not at its value: "off": false counts as given here, and set_mode or
// the caller decides later what false means.
bool present(action *a, const char *name) {
  arbitree_node *node = nullptr;
  return arbitree_find_in_object(a->args, &node, name) == ERROR_SUCCESS;
}

// Exactly one of the names is given: its index, else -1 with error 8.
int exactly_one(action *a, const char *const *names, int count, const char *text) {
  int found = -1, n = 0;
  for (int i = 0; i < count; i++) {
    if (present(a, names[i])) {
      found = i;
      n++;
    }
  }
  // Zero names and several names both end in the same error. With "on" and "off" both given n is
  // 2, and the index left in found is not used.
  if (n == 1) return found;
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s", text);
  return -1;
}

bool local_pc() { return model_get_phone()->pc_status == 1; }

// A stream left over with valid cleared does not count, nor does one whose direction is anything
// but receiving.
bool remote_content() {
  const media_stream_t &pc = model_get_phone()->streams[MODEL_STREAM_PC];
  return pc.valid && pc.direction == MEDIA_DIRECTION_RX;
}

error_code action_share_pc(action *a) {
  int32_t button = 0;
  if (action_arg_button(a, &button) != ERROR_SUCCESS) return ERROR_SUCCESS;
  model_call_t *call = active_call(a);
  if (!call) return ERROR_SUCCESS;
  uint32_t availability = call->has_screen_sharing;
  if (availability != PC_AVAILABLE && availability != PC_ENABLED && availability != PC_ENABLING) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "active call does not support PC share");
    return ERROR_SUCCESS;
  }
  // This check comes before the button is looked at, so even "off" fails with "no PC to share"
  // while pc_status is not 1.
  if (!local_pc()) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "no PC to share");
    return ERROR_SUCCESS;
  }
  bool sent = true;
  // Toggle falls into whichever branch fits the present state, because each branch excludes only
  // the button that would change nothing. At availability 2, "on" and toggle start and "off" does
  // nothing; at 3 or 6, "off" and toggle stop and "on" does nothing.
  if (availability == PC_AVAILABLE && button != ACTION_BUTTON_OFF) {
    sent = controller_pbx_start_screen_sharing(call->evsip_id);
  } else if (availability != PC_AVAILABLE && button != ACTION_BUTTON_ON) {
    sent = controller_pbx_stop_screen_sharing(call->evsip_id);
  }
  // sent starts out true, so a request that had nothing to change is reported as a success.
  if (!sent) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return ERROR_SUCCESS;
}

error_code action_video_mute(action *a) {
  int32_t button = 0;
  if (action_arg_button(a, &button) != ERROR_SUCCESS) return ERROR_SUCCESS;
  bool muted = model_get_phone()->video_mute != 0;
  // The mute request carries no target state, so it may only be sent when the state has to flip.
  // "on" while already muted must send nothing, or it would be taken for a change.
  bool send = button == ACTION_BUTTON_TOGGLE || (button == ACTION_BUTTON_ON && !muted) ||
              (button == ACTION_BUTTON_OFF && muted);
  if (send && !controller_pbx_video_mute()) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return ERROR_SUCCESS;
}

// One of the names, its value true: the mode of the same index.
error_code set_mode(action *a, const char *const *names, const uint32_t *modes, int count, const char *text,
                    uint32_t *mode) {
  int which = exactly_one(a, names, count, text);
  if (which < 0) return ERROR_SUCCESS;
  bool on = false;
  // A false value is accepted without an error and leaves the mode as it was: "off": false does
  // not mean "on". A value that cannot be read as a boolean leaves it alone too.
  if (action_arg_boolean(a, names[which], &on) == ERROR_SUCCESS && on) *mode = modes[which];
  return ERROR_SUCCESS;
}

error_code action_self_view(action *a) {
  static const char *const names[] = {"auto", "on", "off"};
  // Matched to names by index, and not in counting order: "auto" stores 0, "on" stores 2 and "off"
  // stores 1. Both arrays must be changed together.
  static const uint32_t modes[] = {0, 2, 1};
  return set_mode(a, names, modes, 3, "must specify exactly one of auto, on or off", &model_get_phone()->self_view);
}

error_code action_pip(action *a) {
  static const char *const names[] = {"auto", "off"};
  static const uint32_t modes[] = {0, 1};
  return set_mode(a, names, modes, 2, "must specify exactly one of auto or off", &model_get_phone()->pip);
}

struct layout_position {
  uint32_t layout;
  bool variant;
};

// Moves the active call one step around a ring of four positions, skipping those that are not
// available. The ring differs between one screen and several. Only the model is changed here; no
// request goes to the PBX.
error_code action_layout(action *a) {
  static const char *const names[] = {"next", "previous"};
  if (exactly_one(a, names, 2, "must specify exactly one of next or previous") < 0) return ERROR_SUCCESS;
  bool forward = false;
  // The value of "next" gives the direction, so "next": false steps backwards. With "previous"
  // forward simply stays false, and the value of "previous" is not read.
  if (present(a, "next") && action_arg_boolean(a, "next", &forward) != ERROR_SUCCESS) return ERROR_SUCCESS;
  model_call_t *call = active_call(a);
  if (!call) return ERROR_SUCCESS;
  bool conference_view = call->conf_state == CONF_STATE_CONFERENCE && model_get_participant_count(call) > 1;
  bool pc = local_pc(), content = remote_content();
  bool single = controller_device_screens() <= 1;
  static const layout_position single_positions[] = {{2, false}, {2, true}, {3, false}, {4, false}};
  static const layout_position multi_positions[] = {{3, false}, {3, true}, {4, false}, {4, true}};
  // Indexed like the position table in use. With one screen, positions 2 and 3 need a local PC and
  // received content; with several, both need received content, and position 3 also a conference
  // view. Position 0 is available in both.
  bool available[4] = {true, conference_view, single ? pc : content, single ? content : conference_view && content};
  // A layout that the ring does not hold counts as position 0, for instance layout 2 when there
  // are several screens.
  int current = 0;
  if (single) {
    if (call->video_layout == LAYOUT_REMOTE_VIDEO && call->layout_variant) current = 1;
    if (call->video_layout == LAYOUT_LOCAL_PC) current = 2;
    if (call->video_layout == LAYOUT_REMOTE_CONTENT) current = 3;
  } else if (call->video_layout == LAYOUT_LOCAL_PC) {
    current = call->layout_variant ? 1 : 0;
  } else if (call->video_layout == LAYOUT_REMOTE_CONTENT) {
    current = call->layout_variant ? 3 : 2;
  }
  int step = forward ? 1 : 3;  // backwards is three steps forwards, modulo 4
  int first = (current + step) % 4, second = (current + 2 * step) % 4;
  // The third candidate is taken without a check. From position 0 with nothing else available,
  // "next" therefore lands on position 3, and from position 2 it tries 3, then 0, which is
  // available.
  int target = available[first] ? first : available[second] ? second : (current + 3 * step) % 4;
  const layout_position &p = (single ? single_positions : multi_positions)[target];
  call->video_layout = p.layout;
  if (single) {
    // With one screen, remote content (position 3) is shown without becoming the layout to
    // restore, and positions 2 and 3 keep the variant last chosen for remote video.
    if (target <= 2) call->restore_layout = p.layout;
    if (target <= 1) call->layout_variant = p.variant;
  } else {
    // With several screens both content positions leave restore_layout alone, but the variant is
    // stored for all four, since each layout has two forms here.
    if (target <= 1) call->restore_layout = p.layout;
    call->layout_variant = p.variant;
  }
  QZ_INFO(DEBUG_ACTION, "Layout step to position %d (layout %u, variant %d).", target, p.layout, p.variant);
  return ERROR_SUCCESS;
}

// Reads an optional text argument; false when it is present but unusable.
bool optional_text(action *a, const char *name, char *buffer, size_t size, bool *given) {
  *given = false;
  error_code err = action_arg_string(a, name, buffer, size);
  if (err == ERROR_NOT_FOUND) {
    // Code 0 with no text leaves the action without an error, so a name that was not given does
    // not make the whole request fail.
    action_set_error(a, 0, nullptr);
    return true;
  }
  *given = err == ERROR_SUCCESS;
  // Any other read error stays recorded and returns false, which tells the caller to stop.
  return *given;
}

int index_of(const char *text, const char *const *names, int count) {
  for (int i = 0; i < count; i++) {
    // Null entries are holes that keep later names at their index; they must be skipped before
    // strcmp sees them.
    if (names[i] && strcmp(text, names[i]) == 0) return i;
  }
  return -1;
}

// Applies up to four independent settings in a fixed order: display, conf_layout, pip_position,
// pip_enabled. Each is checked just before it is applied, so an error in a later one leaves the
// earlier ones in force.
error_code action_internal_layout(action *a) {
  model_call_t *call = active_call(a);
  if (!call) return ERROR_SUCCESS;
  model_phone_t *phone = model_get_phone();
  char text[16];
  bool given = false;
  if (!optional_text(a, "display", text, sizeof text, &given)) return ERROR_SUCCESS;
  if (given) {
    static const char *const displays[] = {"video", "local_pc", "shared_pc"};
    int which = index_of(text, displays, 3);
    if (which < 0) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "display must be video, local_pc or shared_pc");
      return ERROR_SUCCESS;
    }
    if (which == 1 && !local_pc()) {
      action_set_error(a, ACTION_ERROR_INVALID_STATE, "no local PC");
      return ERROR_SUCCESS;
    }
    if (which == 2 && !remote_content()) {
      action_set_error(a, ACTION_ERROR_INVALID_STATE, "no shared PC");
      return ERROR_SUCCESS;
    }
    // The order of displays follows the layout numbers: video is 2+0, local_pc 2+1=3 and shared_pc
    // 2+2=4.
    uint32_t layout = LAYOUT_REMOTE_VIDEO + static_cast<uint32_t>(which);
    if (layout != call->values2[0]) controller_pbx_set_call_layout(call->evsip_id, layout);
  }
  if (!optional_text(a, "conf_layout", text, sizeof text, &given)) return ERROR_SUCCESS;
  if (given) {
    // The hole at index 2 makes "speaker_only" come out as 3, the value the conference button
    // takes.
    static const char *const layouts[] = {"with_strip", "equal_panes", nullptr, "speaker_only"};
    int which = index_of(text, layouts, 4);
    if (which < 0) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "conf_layout must be with_strip, equal_panes or speaker_only");
      return ERROR_SUCCESS;
    }
    uint32_t value = static_cast<uint32_t>(which);
    if (value != call->conference_buttons[CONFERENCE_BUTTON_LAYOUT]) {
      controller_pbx_conference_control_button_action(call->evsip_id, CONFERENCE_BUTTON_LAYOUT, value);
      // For a call that is not composited the new value is recorded at once, so repeating the same
      // request sends nothing more.
      if (!call->composited) call->conference_buttons[CONFERENCE_BUTTON_LAYOUT] = value;
    }
  }
  if (!optional_text(a, "pip_position", text, sizeof text, &given)) return ERROR_SUCCESS;
  if (given) {
    static const char *const positions[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
    int which = index_of(text, positions, 4);
    if (which < 0) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT,
                       "pip_position must be top_left,top_right,bottom_left or bottom_right");
      return ERROR_SUCCESS;
    }
    uint32_t position = static_cast<uint32_t>(which);
    // The phone-wide setting is written and saved only on a real change and with no room system
    // attached. The call itself takes the position in either case.
    if (position != phone->pip_position && !model_lync_room_system_attached()) {
      phone->pip_position = position;
      model_settings_save_to_pbx();
    }
    call->pip_position = position;
  }
  bool enabled = false;
  error_code err = action_arg_boolean(a, "pip_enabled", &enabled);
  if (err == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
  } else if (err == ERROR_SUCCESS) {
    call->pip_enabled = enabled;
  }
  return ERROR_SUCCESS;
}

// Checks its arguments first, so a malformed request gets the argument error and a well-formed one
// the "not available" error.
error_code action_video_adjunct(action *a) {
  static const char *const names[] = {"on", "off"};
  if (exactly_one(a, names, 2, "must specify exactly one of on or off") < 0) return ERROR_SUCCESS;
  action_set_error(a, ACTION_ERROR_INTERNAL, "video_adjunct not available");
  return ERROR_SUCCESS;
}

error_code action_active_call_self_view(action *a) {
  model_call_t *call = active_call(a);
  if (!call) return ERROR_SUCCESS;
  bool on = false;
  if (action_arg_boolean(a, "on", &on) != ERROR_SUCCESS) return ERROR_SUCCESS;
  controller_pbx_set_selfview(call->evsip_id, on);
  // Switching off clears the model at once; switching on leaves selfview untouched here.
  if (!on) call->selfview = 0;
  return ERROR_SUCCESS;
}

action_handler action_video_handlers[] = {
    {nullptr, "share_pc", action_share_pc, ACTION_FEATURE_CALL, nullptr},
    {nullptr, "video_mute", action_video_mute, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "self_view", action_self_view, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "pip", action_pip, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "layout", action_layout, ACTION_FEATURE_ENDPOINT, nullptr},
    {nullptr, "internal_layout", action_internal_layout, ACTION_FEATURE_LAYOUT, nullptr},
    {nullptr, "video_adjunct", action_video_adjunct, ACTION_FEATURE_MESSAGING, nullptr},
    {nullptr, "active_call_self_view", action_active_call_self_view, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(video, action_video_handlers)
