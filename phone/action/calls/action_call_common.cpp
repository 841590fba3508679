// What the call and conference actions share.

#include "phone/action/calls/action_call_common.h"

#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/common/model/model.h"

namespace {

// These values and CONF_STATE_TRANSFER are the states in which action_call_in_conference lets
// conference_id decide. A state outside this set counts as a conference by itself.
constexpr uint32_t CONF_STATE_NULL = 0;
constexpr uint32_t CONF_STATE_NONE = 1;
constexpr uint32_t CONF_STATE_MAX = 6;

}  // namespace

model_call_t *action_call_find_local(int64_t id) {
  // Narrowed only once it fits: a larger id must not alias a real call.
  if (id < 0 || id > static_cast<int64_t>(UINT32_MAX)) return nullptr;
  return model_find_local_call(static_cast<uint32_t>(id));
}

model_call_t *action_call_select(action *a, bool incoming) {
  int64_t id = 0;
  error_code err = action_arg_integer(a, "callid", &id);
  if (err == ERROR_SUCCESS) {
    // The whole 64-bit value goes to the lookup, so the range check happens before the id is
    // narrowed.
    model_call_t *call = action_call_find_local(id);
    if (!call) {
      action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "callid %lld does not match any current call",
                       static_cast<long long>(id));
    }
    return call;
  }
  // A callid that is present but unreadable stops here. Falling through to the default would let a
  // garbled hangup end the active call.
  if (!action_arg_absent(a, err)) return nullptr;
  model_call_t *call = incoming ? model_get_incoming_call() : model_get_phone()->active_call;
  if (!call) action_set_error(a, ACTION_ERROR_INVALID_STATE, "no usable default call for action");
  return call;
}

bool action_call_type(action *a, uint32_t *call_type) {
  int64_t value = 0;
  error_code err = action_arg_integer(a, "call_type", &value);
  if (err != ERROR_SUCCESS) {
    if (!action_arg_absent(a, err)) return false;
    value = 0;
  }
  // The cast turns a negative value into a huge one, so one comparison covers both ends: -1
  // becomes 2^64 - 1 and is refused like 4.
  if (static_cast<uint64_t>(value) >= 4) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid call_type");
    return false;
  }
  *call_type = static_cast<uint32_t>(value);
  return true;
}

error_code action_call_sent(action *a, bool sent) {
  // The failure travels in the action's error. The return value stays ERROR_SUCCESS either way, so
  // callers must not read it as "sent".
  if (!sent) action_set_error(a, ACTION_ERROR_PBX, nullptr);
  return ERROR_SUCCESS;
}

error_code action_call_dial_result(action *a, error_code result, uint32_t local_id) {
  if (result == ERROR_SUCCESS) {
    // A local id of 0 means there is no call to name, so the response is left as it was.
    if (local_id != 0 && arbitree_make_integer(a->response, local_id) != ERROR_SUCCESS) {
      action_set_error(a, ACTION_ERROR_INTERNAL, nullptr);
    }
  } else if (result == ERROR_NOT_CONNECTED) {
    action_set_error(a, ACTION_ERROR_PBX, nullptr);
  } else {
    action_set_error(a, ACTION_ERROR_INTERNAL, "error: %p{error}", &result);
  }
  return ERROR_SUCCESS;
}

error_code action_call_when_permitted(action *a, const action_call_permitted_request &request) {
  model_call_t *call = action_call_select(a, false);
  if (!call) return ERROR_SUCCESS;
  // State is tested before permission, so a ringing call with the right bit still gets the state
  // message.
  if (call->evsip_state != CALL_STATE_INCALL) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "active call in inappropriate state to %s [%d]", request.verb,
                     static_cast<int>(call->evsip_state));
  } else if (!(call->permitted_actions & request.bit)) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "%s", request.refusal);
  } else {
    // The service knows the call by evsip_id, not by the local id that callid carries.
    action_call_sent(a, request.send(call->evsip_id));
  }
  return ERROR_SUCCESS;
}

bool action_call_in_conference(const model_call_t *call) {
  uint32_t s = call->conf_state;
  bool plain_state = s == CONF_STATE_NULL || s == CONF_STATE_NONE || s == CONF_STATE_TRANSFER || s == CONF_STATE_MAX;
  // With conference_id 0, state 1 gives false and an unlisted state such as 9 gives true. State 1
  // with id 55 also gives true.
  return !(plain_state && call->conference_id == 0);
}
