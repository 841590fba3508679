// The conference actions: merge calls, add, remove and mute participants,
// mute everyone, record, layout, lock, end and the presenter role.

#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/calls/action_call_common.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"

namespace {

// The recording() helper compares these with the call's recording_state for equality: a start
// needs exactly 2 and a stop exactly 3, so a call in another state refuses both.
constexpr uint32_t RECORDING_AVAILABLE = 2;
constexpr uint32_t RECORDING_ENABLED = 3;
// Layouts 0 to 3 are accepted, the last one included.
constexpr int64_t LAST_LAYOUT = 3;

// A controller function with one of these signatures can be handed to the shared helpers below.
// Its bool result goes on to action_call_sent, which turns it into the action's outcome.
typedef bool (*call_request)(uint32_t call);
typedef bool (*participant_request)(uint32_t call, uint32_t participant);

// The participant of "partid" in the call; the call's own id stands for
// itself where own_id allows it. False with the action's error set.
bool select_participant(action *a, model_call_t *call, bool own_id, uint32_t *participant) {
  int64_t id = 0;
  if (action_arg_integer(a, "partid", &id) != ERROR_SUCCESS) return false;
  // This runs before the participant lookup, so the call's own id is accepted even when no listed
  // participant carries it. With own_id false the same number has to be found among the
  // participants like any other.
  if (own_id && id == static_cast<int64_t>(call->evsip_id)) {
    *participant = call->evsip_id;
    return true;
  }
  // Narrowed only once it fits: a larger id must not alias a participant.
  bool fits = id >= 0 && id <= static_cast<int64_t>(UINT32_MAX);
  // The range test stands first, so the cast is reached only by ids that fit. For example
  // 4294967297 is 2^32 + 1 and would narrow to 1; it is refused here instead of selecting
  // participant 1.
  if (!fits || !model_find_participant(call, static_cast<uint32_t>(id))) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "partid %lld does not match any participant in call %lld",
                     static_cast<long long>(id), static_cast<long long>(call->evsip_id));
    return false;
  }
  *participant = static_cast<uint32_t>(id);
  return true;
}

// Returns ERROR_SUCCESS also when no call is selected. The handlers report a refusal through the
// error set on the action, not through their return value, so a new handler should keep to that.
error_code on_call(action *a, call_request request) {
  model_call_t *call = action_call_select(a, false);
  return call ? action_call_sent(a, request(call->evsip_id)) : ERROR_SUCCESS;
}

// The call is selected first because the participant is looked up inside it. The short circuit
// also keeps a null call away from select_participant, which reads the call's id.
error_code on_participant(action *a, bool own_id, participant_request request) {
  model_call_t *call = action_call_select(a, false);
  uint32_t participant = 0;
  if (!call || !select_participant(a, call, own_id, &participant)) return ERROR_SUCCESS;
  return action_call_sent(a, request(call->evsip_id, participant));
}

// The presenter actions name their call always: no default call.
error_code on_presenter(action *a, participant_request request) {
  // The id stays 64 bits wide up to the lookup, so nothing is narrowed here and the refusal prints
  // the number as the caller gave it.
  int64_t id = 0;
  if (action_arg_integer(a, "callid", &id) != ERROR_SUCCESS) return ERROR_SUCCESS;
  model_call_t *call = action_call_find_local(id);
  if (!call) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "callid %lld does not match any current call",
                     static_cast<long long>(id));
    return ERROR_SUCCESS;
  }
  uint32_t participant = 0;
  // Passing true lets the presenter role go to the call itself: if its evsip_id is 12, a partid of
  // 12 is taken without a participant lookup.
  if (!select_participant(a, call, true, &participant)) return ERROR_SUCCESS;
  return action_call_sent(a, request(call->evsip_id, participant));
}

// A conference button; a plain call has none, so nothing is sent.
error_code button(action *a, model_call_t *call, uint32_t id, uint32_t value) {
  // No error is set on this path. As change_layout checks its argument before coming here, layout
  // 9 is refused even on a plain call, while layout 2 on a plain call ends without an error.
  if (!action_call_in_conference(call)) return ERROR_SUCCESS;
  return action_call_sent(a, controller_pbx_conference_control_button_action(call->evsip_id, id, value));
}

// The log line is written before button() tests for a conference, so it records that the action
// was asked for, not that a request went out.
error_code logged_button(action *a, const char *what, uint32_t id, uint32_t value) {
  model_call_t *call = action_call_select(a, false);
  if (!call) return ERROR_SUCCESS;
  QZ_INFO(DEBUG_ACTION, "%s %u", what, call->evsip_id);
  return button(a, call, id, value);
}

// Everyone's mute: the request's fate is not the caller's concern.
error_code mute_everyone(action *a, uint32_t value) {
  // Goes to the controller directly and not through button(), so there is no conference test here
  // and the bool result is dropped instead of reaching action_call_sent.
  model_call_t *call = action_call_select(a, false);
  if (call) controller_pbx_conference_control_button_action(call->evsip_id, CONFERENCE_BUTTON_MUTE_ALL, value);
  return ERROR_SUCCESS;
}

// Selects no call itself: the permission, the texts and the request function go as one record to
// action_call_when_permitted.
error_code action_create_conference(action *a) {
  return action_call_when_permitted(a, {CALL_PERMITTED_CONFERENCE, "active call cannot be promoted to conference",
                                        "conference", controller_pbx_create_conference});
}

error_code action_cancel_conference(action *a) { return on_call(a, controller_pbx_cancel_conference); }

error_code action_add_to_conference(action *a) {
  model_call_t *call = action_call_select(a, false);
  if (!call) return ERROR_SUCCESS;
  // The call's present state picks the request: one already in a conference asks for another
  // participant, while a plain call is itself added to a conference. Both requests take the same
  // call id and share the result handling.
  bool sent = action_call_in_conference(call) ? controller_pbx_add_participant(call->evsip_id)
                                              : controller_pbx_add_to_conference(call->evsip_id);
  return action_call_sent(a, sent);
}

// Always asks for a participant, without the conference test that action_add_to_conference makes.
error_code action_add_participant(action *a) { return on_call(a, controller_pbx_add_participant); }

// With own_id false, kicking takes a listed participant only; the call's own id gets no special
// treatment.
error_code action_kick_participant(action *a) { return on_participant(a, false, controller_pbx_kick_participant); }

error_code action_mute_participant(action *a) { return on_participant(a, false, controller_pbx_mute_participant); }

// The call's own id is accepted here but not by mute_participant, where the same number must match
// a listed participant. Keep the two flags apart when changing either action.
error_code action_unmute_participant(action *a) {
  return on_participant(a, true, controller_pbx_unmute_participant);
}

// Muting and unmuting everyone use the same button; the value 1 mutes and 0 unmutes.
error_code action_mute_all(action *a) { return mute_everyone(a, 1); }

error_code action_unmute_all(action *a) { return mute_everyone(a, 0); }

// Recording starts only where it is available and stops only where it runs.
error_code recording(action *a, uint32_t needed, const char *what, call_request request) {
  model_call_t *call = action_call_select(a, false);
  if (!call) return ERROR_SUCCESS;
  // Equality, not order, decides. A start while the state is 3 is refused with "Start record is
  // not available [3]", and a stop while it is 2 with "Stop record is not available [2]".
  if (call->recording_state != needed) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "%s record is not available [%d]", what,
                     static_cast<int>(call->recording_state));
    return ERROR_SUCCESS;
  }
  return action_call_sent(a, request(call->evsip_id));
}

error_code action_start_recording(action *a) {
  return recording(a, RECORDING_AVAILABLE, "Start", controller_pbx_start_recording);
}

error_code action_stop_recording(action *a) {
  return recording(a, RECORDING_ENABLED, "Stop", controller_pbx_stop_recording);
}

error_code action_change_layout(action *a) {
  model_call_t *call = action_call_select(a, false);
  int64_t layout = 0;
  // The layout is read only once a call is selected, so a request lacking both is settled by the
  // call selection.
  if (!call || action_arg_integer(a, "layout", &layout) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // Negative layouts are as unknown as those above the last.
  if (layout < 0 || layout > LAST_LAYOUT) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "unknown layout %lld", static_cast<long long>(layout));
    return ERROR_SUCCESS;
  }
  // The range check above makes this cast lossless.
  return button(a, call, CONFERENCE_BUTTON_LAYOUT, static_cast<uint32_t>(layout));
}

// Lock and unlock share one button, with 1 for lock and 0 for unlock; the text only serves the
// log.
error_code action_lock_conference(action *a) { return logged_button(a, "LOCK_CONFERENCE", CONFERENCE_BUTTON_LOCK, 1); }

error_code action_unlock_conference(action *a) {
  return logged_button(a, "UNLOCK_CONFERENCE", CONFERENCE_BUTTON_LOCK, 0);
}

// End is sent with the value 1 and has no counterpart that sends 0.
error_code action_end_conference(action *a) { return logged_button(a, "END_CONFERENCE", CONFERENCE_BUTTON_END, 1); }

error_code action_make_presenter(action *a) { return on_presenter(a, controller_pbx_make_presenter); }

error_code action_unmake_presenter(action *a) { return on_presenter(a, controller_pbx_unmake_presenter); }

// Each row ties an action's name to its handler and to the feature it belongs to. The handlers are
// local to this file, so one without a row cannot be reached. Layout, lock, end and the presenter
// role belong to the full feature, the other rows to the conference feature.
action_handler action_conference_handlers[] = {
    {nullptr, "create_conference", action_create_conference, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "cancel_conference", action_cancel_conference, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "add_to_conference", action_add_to_conference, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "add_participant", action_add_participant, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "kick_participant", action_kick_participant, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "mute_participant", action_mute_participant, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "unmute_participant", action_unmute_participant, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "mute_all", action_mute_all, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "unmute_all", action_unmute_all, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "start_recording", action_start_recording, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "stop_recording", action_stop_recording, ACTION_FEATURE_CONFERENCE, nullptr},
    {nullptr, "change_layout", action_change_layout, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "lock_conference", action_lock_conference, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "unlock_conference", action_unlock_conference, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "end_conference", action_end_conference, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "make_presenter", action_make_presenter, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "unmake_presenter", action_unmake_presenter, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

// The table has internal linkage, so this registration is what makes it known outside the file.
ACTION_REGISTER_FAMILY(conference, action_conference_handlers)
