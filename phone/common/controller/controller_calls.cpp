// The local states of calls: the transition table, the deadlines that
// retire calls, and what the service and the local user do to a call.
#include "phone/common/controller/controller_calls.h"

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller_calls_internal.h"
#include "phone/common/controller/controller.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"

namespace {

// Runs each call's local state as a table-checked state machine with deadlines. Service events,
// user actions and timer expiry mostly go through calls_advance, which checks the move, sends any
// request it implies, sets the new deadline and pushes the calls to listeners; some paths delete a
// call directly instead. One timer serves all calls and is set to the earliest deadline in the
// model. Deleting a call ends the use of its pointer, so callers stop at CALLS_DELETED and loops
// that delete start again or fetch the next call first. The timer has to exist before deadlines
// can be scheduled.
qzloop_timer calls_timer;
bool timer_created;
int listen_connected = -1, listen_provisioning = -1;
qzloop_message_queue *listen_queue;

constexpr uint32_t bit(uint32_t state) { return 1u << state; }

// Where each local state may go, and the assertion that names those targets.
struct transition_rule {
  uint32_t targets;
  const char *condition;
};

// Indexed by the state a call is leaving, in the same order as state_names, so a new state needs
// its entry at the same position in both. The third row, for example, lets WAITING_TO_PROVISION go
// only to WAITING_TO_CONNECT.
const transition_rule rules[] = {
    {bit(CALL_LOCAL_STATE_NORMAL) | bit(CALL_LOCAL_STATE_WAITING_TO_CONNECT) |
         bit(CALL_LOCAL_STATE_WAITING_TO_PROVISION),
     "to_state == CALL_LOCAL_STATE_NORMAL || to_state == CALL_LOCAL_STATE_WAITING_TO_CONNECT || "
     "to_state == CALL_LOCAL_STATE_WAITING_TO_PROVISION"},
    {bit(CALL_LOCAL_STATE_ENDED_LOCAL) | bit(CALL_LOCAL_STATE_ENDED_REMOTE) | bit(CALL_LOCAL_STATE_DISCONNECTED) |
         bit(CALL_LOCAL_STATE_HIDDEN),
     "to_state == CALL_LOCAL_STATE_ENDED_LOCAL || to_state == CALL_LOCAL_STATE_ENDED_REMOTE || "
     "to_state == CALL_LOCAL_STATE_DISCONNECTED || to_state == CALL_LOCAL_STATE_HIDDEN"},
    {bit(CALL_LOCAL_STATE_WAITING_TO_CONNECT), "to_state == CALL_LOCAL_STATE_WAITING_TO_CONNECT"},
    {bit(CALL_LOCAL_STATE_REQUESTED) | bit(CALL_LOCAL_STATE_NEVER_CONNECTED) | bit(CALL_LOCAL_STATE_HIDDEN),
     "to_state == CALL_LOCAL_STATE_REQUESTED || to_state == CALL_LOCAL_STATE_NEVER_CONNECTED || "
     "to_state == CALL_LOCAL_STATE_HIDDEN"},
    {bit(CALL_LOCAL_STATE_NORMAL) | bit(CALL_LOCAL_STATE_ENDED_REMOTE) | bit(CALL_LOCAL_STATE_DISCONNECTED),
     "to_state == CALL_LOCAL_STATE_NORMAL || to_state == CALL_LOCAL_STATE_ENDED_REMOTE || "
     "to_state == CALL_LOCAL_STATE_DISCONNECTED"},
    {bit(CALL_LOCAL_STATE_HIDDEN) | bit(CALL_LOCAL_STATE_DISCONNECTED),
     "to_state == CALL_LOCAL_STATE_HIDDEN || to_state == CALL_LOCAL_STATE_DISCONNECTED"},
    {bit(CALL_LOCAL_STATE_ENDED_REMOTE) | bit(CALL_LOCAL_STATE_DISCONNECTED) | bit(CALL_LOCAL_STATE_HIDDEN),
     "to_state == CALL_LOCAL_STATE_ENDED_REMOTE || to_state == CALL_LOCAL_STATE_DISCONNECTED || "
     "to_state == CALL_LOCAL_STATE_HIDDEN"},
    {bit(CALL_LOCAL_STATE_ENDED_LOCAL) | bit(CALL_LOCAL_STATE_HIDDEN),
     "to_state == CALL_LOCAL_STATE_ENDED_LOCAL || to_state == CALL_LOCAL_STATE_HIDDEN"},
    {bit(CALL_LOCAL_STATE_ENDED_LOCAL) | bit(CALL_LOCAL_STATE_HIDDEN),
     "to_state == CALL_LOCAL_STATE_ENDED_LOCAL || to_state == CALL_LOCAL_STATE_HIDDEN"},
    {bit(CALL_LOCAL_STATE_ENDED_REMOTE) | bit(CALL_LOCAL_STATE_DISCONNECTED),
     "to_state == CALL_LOCAL_STATE_ENDED_REMOTE || to_state == CALL_LOCAL_STATE_DISCONNECTED"},
};

const char *const state_names[] = {"NEW",         "NORMAL",       "WAITING_TO_PROVISION", "WAITING_TO_CONNECT",
                                   "REQUESTED",   "ENDED_REMOTE", "ENDED_LOCAL",          "DISCONNECTED",
                                   "NEVER_CONNECTED", "HIDDEN"};

// Both markers are negative so that they cannot be mistaken for a number of seconds, where 0
// already means no deadline.
constexpr int64_t KEEP = -1;  // the deadline does not change
constexpr int64_t DELETE = -2;  // the move retires the call

bool allowed(uint32_t from, uint32_t to) {
  // Both bounds come before the lookup: a state past the table would read beyond it, and a shift
  // by 32 or more is undefined.
  return from < sizeof rules / sizeof rules[0] && to < 32 && (rules[from].targets & bit(to)) != 0;
}

void push_calls() { state_update_push_by_type(STATE_TYPE_CALLS); }

bool is_active(const model_call_t *call) { return model_get_phone()->active_call == call; }

void silence_if_active(const model_call_t *call) {
  if (!is_active(call)) return;
  model_get_phone()->media_tone = 0;
  // Applies the cleared tone at once instead of leaving it to the next controller step.
  controller_media_update();
}

// The request that ends the call at the service, by the service's state.
void send_end(model_call_t *call, uint32_t to_state) {
  uint32_t s = call->evsip_state;
  if (s == CALL_STATE_OFFHOOK || s == CALL_STATE_DIALING || s == CALL_STATE_WAITING || model_call_state_failed(s)) {
    silence_if_active(call);
    controller_pbx_end_call(call->evsip_id);
  } else if (s == CALL_STATE_INCALL || s == CALL_STATE_HELD || s == CALL_STATE_JOINING) {
    controller_pbx_end_call(call->evsip_id);
  } else if (s == CALL_STATE_RINGING) {
    // A ringing call gets no end request here, only silence. controller_calls_reject sends its own
    // request after the move.
    QZ_ASSERT(to_state == CALL_LOCAL_STATE_HIDDEN);
    silence_if_active(call);
  }
}

// Seconds of the deadline a move sets (0: none), KEEP or DELETE.
int64_t deadline_of(model_call_t *call, uint32_t from, uint32_t to) {
  // Besides choosing the time, this carries out what leaving a state requires, such as the end
  // request or clearing the pending dial. It must therefore run once per accepted move, and while
  // the call still has its old state.
  switch (from) {
    case CALL_LOCAL_STATE_NEW:
      return to == CALL_LOCAL_STATE_WAITING_TO_PROVISION ? 600 : to == CALL_LOCAL_STATE_WAITING_TO_CONNECT ? 20 : 0;
    case CALL_LOCAL_STATE_NORMAL:
      if (to == CALL_LOCAL_STATE_ENDED_REMOTE) return 3;
      if (to == CALL_LOCAL_STATE_DISCONNECTED) return 10;
      // Only ENDED_LOCAL and HIDDEN get this far, the two moves that start on this side. After a
      // remote end or a lost connection no end request is sent.
      send_end(call, to);
      if (to == CALL_LOCAL_STATE_ENDED_LOCAL) return 1;
      return 0;
    case CALL_LOCAL_STATE_WAITING_TO_PROVISION:
      return 20;
    case CALL_LOCAL_STATE_WAITING_TO_CONNECT:
      // Every way out of this state finishes the pending dial, whether it was requested, given up
      // or hidden.
      calls_clear_dial_intent();
      return to == CALL_LOCAL_STATE_NEVER_CONNECTED ? 5 : to == CALL_LOCAL_STATE_HIDDEN ? DELETE : 0;
    case CALL_LOCAL_STATE_REQUESTED:
      // Going to DISCONNECTED leaves the deadline as it was, and the move into REQUESTED had
      // cleared it.
      return to == CALL_LOCAL_STATE_ENDED_REMOTE ? 3 : to == CALL_LOCAL_STATE_DISCONNECTED ? KEEP : 0;
    case CALL_LOCAL_STATE_ENDED_REMOTE:
      return to == CALL_LOCAL_STATE_HIDDEN ? DELETE : KEEP;
    case CALL_LOCAL_STATE_ENDED_LOCAL:
      return to == CALL_LOCAL_STATE_HIDDEN ? 0 : KEEP;
    default:  // DISCONNECTED, NEVER_CONNECTED and HIDDEN end by deletion
      return DELETE;
  }
}

void schedule_earliest() {
  int64_t earliest = 0;
  // A deadline of 0 means none and is passed over: of 0, 900 and 500, the timer gets 500. When no
  // call has a deadline the timer is left as it is, and a firing that finds nothing due changes no
  // call.
  for (model_call_t *c = model_get_first_call(); c; c = model_get_next_call(c))
    if (c->local_state_deadline != 0 && (earliest == 0 || c->local_state_deadline < earliest))
      earliest = c->local_state_deadline;
  if (earliest != 0 && timer_created) qzloop_timer_schedule_abs(&calls_timer, earliest, calls_update_cb, nullptr);
}

void log_call(const model_call_t *call, const char *what) {
  QZ_INFO(DEBUG_PHONE, "Call (id:%u/local:%u) %s", call->evsip_id, call->local_id, what);
}

// A call another call hangs off loses its parent and takes over as the
// active call when its parent was active.
void detach_child(model_call_t *call) {
  model_call_t *child = model_get_child_call(call);
  if (!child) return;
  child->parent = nullptr;
  // Done before the parent is deleted, because calls_delete clears the active call when it is
  // still the one going away.
  if (is_active(call)) model_get_phone()->active_call = child;
}

bool in_call(const model_call_t *call) {
  return call->evsip_state == CALL_STATE_INCALL || call->evsip_state == CALL_STATE_HELD;
}

void connected_listener(qzloop_message *message, void *) {
  // A value of 1 means the connection is up and the waiting dial can go out; any other value is
  // handled as a loss of the connection.
  if (message->word1 == 1) {
    controller_calls_process_dial_intent();
    return;
  }
  model_call_t *c = model_get_first_call();
  while (c) {
    uint32_t s = c->local_state;
    // These states already cope without a connection: a waiting dial keeps its own deadline, and
    // the others are ended calls on their way out.
    if (s == CALL_LOCAL_STATE_WAITING_TO_CONNECT || s == CALL_LOCAL_STATE_ENDED_REMOTE ||
        s == CALL_LOCAL_STATE_DISCONNECTED || s == CALL_LOCAL_STATE_NEVER_CONNECTED) {
      c = model_get_next_call(c);
      continue;
    }
    model_call_t *call = model_find_call(c->evsip_id);
    if (!call) {
      c = model_get_next_call(c);
      continue;
    }
    if (call->parent || !in_call(call)) {
      calls_delete(call);
      push_calls();
      // The deletion may have removed the entry the walk stands on, so it starts over. Each
      // restart follows a deletion, so the walk still ends.
      c = model_get_first_call();
      continue;
    }
    detach_child(call);
    // A call the user had already hung up counts as ended and keeps its deadline of one second. A
    // NORMAL call becomes DISCONNECTED and stays for 10 seconds, while a HIDDEN one is deleted by
    // the move.
    uint32_t to = call->local_state == CALL_LOCAL_STATE_ENDED_LOCAL ? CALL_LOCAL_STATE_ENDED_REMOTE
                                                                     : CALL_LOCAL_STATE_DISCONNECTED;
    if (calls_advance(call, to, CALLS_FROM_OUTSIDE) == CALLS_DELETED) {
      c = model_get_first_call();
      continue;
    }
    c = model_get_next_call(c);
  }
}

void provisioning_listener(qzloop_message *message, void *) {
  if (message->word1 != 1) return;
  const dial_intent *intent = controller_calls_dial_intent();
  if (!intent->local_id) return;
  model_call_t *call = model_find_local_call(intent->local_id);
  // The move replaces the 600 seconds allowed for provisioning with 20 seconds for connecting.
  if (call && call->local_state == CALL_LOCAL_STATE_WAITING_TO_PROVISION)
    controller_calls_advance_call(call, CALL_LOCAL_STATE_WAITING_TO_CONNECT);
}

}  // namespace

const char *controller_calls_local_state_name(uint32_t state) {
  return state < sizeof state_names / sizeof state_names[0] ? state_names[state] : "UNKNOWN";
}

// Does not push the change, so callers that want it seen call push_calls themselves. The call must
// not be used afterwards.
void calls_delete(model_call_t *call) {
  model_phone_t *phone = model_get_phone();
  if (phone->active_call == call) phone->active_call = nullptr;
  // The pending dial never outlives its call.
  if (call->local_id && controller_calls_dial_intent()->local_id == call->local_id) calls_clear_dial_intent();
  // Calls that never received a local id can only be found by the service's id.
  if (call->local_id) model_delete_local_call(call->local_id);
  else model_delete_call(call->evsip_id);
}

// The caller decides what a forbidden move means: from outside it is logged and refused with the
// call unchanged, from inside it is a failed assertion. Moving to the current state is forbidden
// too, so callers that may see repeats check first.
calls_outcome calls_advance(model_call_t *call, uint32_t to, calls_caller caller) {
  uint32_t from = call->local_state;
  if (to == from || !allowed(from, to)) {
    if (caller == CALLS_FROM_OUTSIDE) {
      QZ_WARN(DEBUG_PHONE, "Call (id:%u/local:%u) local state transition %s -> %s refused", call->evsip_id,
              call->local_id, controller_calls_local_state_name(from), controller_calls_local_state_name(to));
      return CALLS_REFUSED;
    }
    if (to == from) QZ_ASSERT_FAILED_("to_state != call->local_state");
    QZ_ASSERT_FAILED_(from < sizeof rules / sizeof rules[0] ? rules[from].condition : "to_state");
  }
  QZ_INFO(DEBUG_PHONE, "Call (id:%u/local:%u) local state transition: %s -> %s", call->evsip_id, call->local_id,
          controller_calls_local_state_name(from), controller_calls_local_state_name(to));
  int64_t seconds = deadline_of(call, from, to);
  if (seconds == DELETE) {
    // Nothing may touch the call after this, so the result tells the caller to drop its pointer.
    calls_delete(call);
    push_calls();
    return CALLS_DELETED;
  }
  // Zero seconds clears an old deadline, and KEEP leaves it running. The deadline must be stored
  // before schedule_earliest, which reads it back from the model.
  if (seconds != KEEP)
    call->local_state_deadline = seconds ? time_internal_clock() + qz_dur_from_secs(seconds) : 0;
  schedule_earliest();
  call->local_state = to;
  push_calls();
  return CALLS_KEPT;
}

error_code controller_calls_advance_call(model_call_t *call, uint32_t to_state) {
  return calls_advance(call, to_state, CALLS_FROM_INSIDE) == CALLS_DELETED ? ERROR_NOT_FOUND : ERROR_SUCCESS;
}

void calls_update_cb(qzloop_timer *, void *) {
  qz_time now = time_internal_clock();
  bool deleted = false;
  model_call_t *c = model_get_first_call();
  while (c) {
    // A deadline equal to the current time counts as expired.
    if (c->local_state_deadline == 0 || c->local_state_deadline > now) {
      c = model_get_next_call(c);
      continue;
    }
    // Two states move on instead of being deleted. A dial that never connects becomes
    // NEVER_CONNECTED after 20 seconds and is deleted 5 seconds later; a local hang-up turns
    // HIDDEN after 1 second and then has no deadline. Neither move deletes the call, so the walk
    // can go on from it.
    if (c->local_state == CALL_LOCAL_STATE_ENDED_LOCAL) {
      controller_calls_advance_call(c, CALL_LOCAL_STATE_HIDDEN);
    } else if (c->local_state == CALL_LOCAL_STATE_WAITING_TO_CONNECT) {
      controller_calls_advance_call(c, CALL_LOCAL_STATE_NEVER_CONNECTED);
    } else {
      QZ_INFO(DEBUG_PHONE, "Call (id:%u/local:%u) %s -> EXPIRED", c->evsip_id, c->local_id,
              controller_calls_local_state_name(c->local_state));
      calls_delete(c);
      deleted = true;
      c = model_get_first_call();
      continue;
    }
    c = model_get_next_call(c);
  }
  // One push covers all deletions of this pass; the moves above have pushed their own.
  if (deleted) push_calls();
  schedule_earliest();
}

bool controller_calls_create(qzloop *loop, qzloop_message_queue *queue) {
  // Comes first, so that a failure returns with no listener registered.
  if (qzloop_timer_create(loop, "controller_calls_timer", &calls_timer) != ERROR_SUCCESS) return false;
  timer_created = true;
  listen_queue = queue;
  qzloop_message_listen(queue, PMSG_EVSIP_CONNECTED, connected_listener, nullptr, &listen_connected);
  qzloop_message_listen(queue, PMSG_PROVISIONING_FINISHED_STATE, provisioning_listener, nullptr,
                        &listen_provisioning);
  // Runs last, when the timer and both listeners are ready for the dial it may start.
  calls_dial_option();
  return true;
}

void controller_calls_destroy() {
  // The guards let this run after a failed create or a second time without releasing anything
  // twice.
  if (listen_queue) {
    if (listen_connected >= 0) qzloop_message_unlisten(listen_queue, listen_connected);
    if (listen_provisioning >= 0) qzloop_message_unlisten(listen_queue, listen_provisioning);
    listen_connected = listen_provisioning = -1;
    listen_queue = nullptr;
  }
  if (timer_created) qzloop_timer_destroy(&calls_timer);
  timer_created = false;
  calls_clear_dial_intent();
}

void controller_calls_cleanup_ended() {
  model_call_t *c = model_get_first_call();
  while (c) {
    // Fetched before the deletion, which may make the current entry unusable. No push follows
    // here.
    model_call_t *next = model_get_next_call(c);
    if (c->local_state == CALL_LOCAL_STATE_ENDED_REMOTE) {
      QZ_INFO(DEBUG_PHONE, "Cleaning up ended call (%u,%u)", c->evsip_id, c->local_id);
      calls_delete(c);
    }
    c = next;
  }
}

error_code controller_calls_hangup(uint32_t local_id, bool hide) {
  model_call_t *call = model_find_local_call(local_id);
  if (!call) return ERROR_NOT_FOUND;
  uint32_t s = call->local_state;
  if (s == CALL_LOCAL_STATE_REQUESTED || s == CALL_LOCAL_STATE_HIDDEN) {
    QZ_INFO(DEBUG_PHONE, "Call (id:%u/local:%u) hangup not allowed in state %s", call->evsip_id, call->local_id,
            controller_calls_local_state_name(s));
    return ERROR_NOT_ALLOWED;
  }
  // A dial still waiting for provisioning or its first step has nothing at
  // the service to end: it is simply retired.
  if (s == CALL_LOCAL_STATE_NEW || s == CALL_LOCAL_STATE_WAITING_TO_PROVISION) {
    log_call(call, "retired before it was requested");
    calls_delete(call);
    push_calls();
    return ERROR_SUCCESS;
  }
  uint32_t to = CALL_LOCAL_STATE_HIDDEN;
  // Only a connected or held call is shown as ended for a second, and only when the caller did not
  // ask to hide it. From WAITING_TO_CONNECT, for instance, the move to HIDDEN deletes the call at
  // once.
  if (s == CALL_LOCAL_STATE_NORMAL && !hide && in_call(call)) to = CALL_LOCAL_STATE_ENDED_LOCAL;
  detach_child(call);
  return calls_advance(call, to, CALLS_FROM_OUTSIDE) == CALLS_REFUSED ? ERROR_NOT_ALLOWED : ERROR_SUCCESS;
}

error_code controller_calls_reject(uint32_t local_id) {
  model_call_t *call = model_find_local_call(local_id);
  if (!call) return ERROR_NOT_FOUND;
  // Copied first because the move may delete the call. The request goes out only after the move
  // was accepted, so a refused reject never reaches the service.
  uint32_t evsip_id = call->evsip_id;
  if (calls_advance(call, CALL_LOCAL_STATE_HIDDEN, CALLS_FROM_OUTSIDE) == CALLS_REFUSED) return ERROR_NOT_ALLOWED;
  controller_pbx_reject_call(evsip_id);
  return ERROR_SUCCESS;
}

error_code controller_calls_ignore(uint32_t local_id) {
  model_call_t *call = model_find_local_call(local_id);
  if (!call) return ERROR_NOT_FOUND;
  silence_if_active(call);
  controller_pbx_ignore_call(call->evsip_id);
  // The local state stays as it is: the call goes on, marked as ignored and without its tone.
  call->ignored = 1;
  push_calls();
  return ERROR_SUCCESS;
}

error_code controller_calls_pushed(uint32_t evsip_id) {
  model_call_t *call = model_find_call(evsip_id);
  if (!call) return ERROR_NOT_FOUND;
  // The service may push the same call repeatedly, and calls_advance would refuse a move to the
  // same state.
  if (call->local_state == CALL_LOCAL_STATE_NORMAL) return ERROR_SUCCESS;
  // A call that began at the service has no local id yet, and hang-up, reject and ignore find
  // calls only by that id.
  if (call->local_id == 0) call->local_id = controller_pbx_next_contact_request_id();
  return calls_advance(call, CALL_LOCAL_STATE_NORMAL, CALLS_FROM_OUTSIDE) == CALLS_REFUSED ? ERROR_NOT_ALLOWED
                                                                                            : ERROR_SUCCESS;
}

error_code controller_calls_remove(uint32_t evsip_id) {
  model_call_t *call = model_find_call(evsip_id);
  // A call that is already gone counts as removed, so a repeated removal succeeds.
  if (!call) return ERROR_SUCCESS;
  // A call that hangs off another or was never in conversation disappears at once. Others are
  // normally kept as ENDED_REMOTE for 3 seconds, though a HIDDEN one is deleted by that move.
  if (call->parent || !in_call(call)) {
    calls_delete(call);
    push_calls();
    return ERROR_SUCCESS;
  }
  detach_child(call);
  return calls_advance(call, CALL_LOCAL_STATE_ENDED_REMOTE, CALLS_FROM_OUTSIDE) == CALLS_REFUSED ? ERROR_NOT_ALLOWED
                                                                                                 : ERROR_SUCCESS;
}

error_code controller_calls_respond(uint32_t local_id, uint32_t result) {
  model_call_t *call = model_find_local_call(local_id);
  if (!call) return ERROR_NOT_FOUND;
  // Success changes nothing here: the call stays REQUESTED until controller_calls_pushed makes it
  // NORMAL. Late answers for a call in another state are ignored.
  if (call->local_state != CALL_LOCAL_STATE_REQUESTED || result == 0) return ERROR_SUCCESS;
  QZ_INFO(DEBUG_PHONE, "Failed local call (%u), CONTACT_RESULT = %d", local_id, static_cast<int>(result));
  // The outcome needs no check, since the table allows this move from REQUESTED and it keeps the
  // call, with a deadline of 3 seconds.
  calls_advance(call, CALL_LOCAL_STATE_ENDED_REMOTE, CALLS_FROM_OUTSIDE);
  return ERROR_SUCCESS;
}
