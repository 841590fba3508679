#pragma once
// What the call and conference actions share: which call an action means,
// the call type argument, and how a dial or a request to the service ends.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/common/model/model_calls.h"

struct action;

enum : uint32_t {
  CALL_PERMITTED_HOLD = 1u << 1,
  CALL_PERMITTED_TRANSFER = 1u << 2,
  CALL_PERMITTED_CONFERENCE = 1u << 3,
};

// The call of "callid", else the incoming call (incoming) or the active
// one; null with the action's error set.
model_call_t *action_call_select(action *a, bool incoming);
// The call of a 64-bit local id; ids outside 32 bits match no call.
model_call_t *action_call_find_local(int64_t id);
// "call_type": 0 when absent; false with error 8 for 4 and above.
bool action_call_type(action *a, uint32_t *call_type);
// Error 9 when the request was not sent.
error_code action_call_sent(action *a, bool sent);
// The reply of a dial through the calls controller: the new call's local
// id, nothing, or the error.
error_code action_call_dial_result(action *a, error_code result, uint32_t local_id);
// A request that the call must be in a call for and permitted to make.
struct action_call_permitted_request {
  uint32_t bit;
  const char *refusal;  // without the bit, e.g. "active call cannot be held"
  const char *verb;     // in "active call in inappropriate state to <verb> [<state>]"
  bool (*send)(uint32_t call);
};
// The request for the selected call, or error 7 with the refusal.
error_code action_call_when_permitted(action *a, const action_call_permitted_request &request);
// Whether the call belongs to a conference.
bool action_call_in_conference(const model_call_t *call);
