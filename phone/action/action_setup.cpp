// Start-up of the local API and the action pass.

#include "base/qzc/debug/debug.h"
#include "base/qzloop/qzloop_sync.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/action/action.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/http_server.h"
#include "phone/action/internal_action.h"
#include "phone/action/state_offline.h"
#include "phone/common/ploop/ploop.h"
#include "phone/im/im_model.h"

namespace {

// A pass runs at least this often even if nothing signals the event, as long as the loop is free.
constexpr int64_t ACTION_TIMER_SECS = 5;

qzloop_sync_event_waitable action_event;
bool action_event_ready;
qzloop_timer action_timer;

// The event is reset before the pass, so a signal raised during the pass stays set and brings
// another one. Resetting afterwards would lose it.
void event_callback(qzloop_sync_event_waitable *event, void *) {
  qzloop_sync_event_reset(event);
  action_update();
}

void timer_callback(qzloop_timer *, void *) { action_update(); }

// Passes the result through, so that the start-up chain can log a failure and stop in one
// expression.
bool step(bool ok, const char *failure) {
  if (!ok) QZ_WARN(DEBUG_ACTION, "%s", failure);
  return ok;
}

}  // namespace

// Registers the event and the timer first, then starts the parts in order. The chain stops at the
// first failure, so later parts are not started and false is returned.
bool action_create() {
  error_code err = qzloop_sync_event_register(ploop_get(), event_callback, nullptr, &action_event);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to register event: %p{error}.", &err);
    return false;
  }
  // Set as soon as the event exists, so the parts started below can already signal it.
  action_event_ready = true;
  err = qzloop_timer_create(ploop_get(), "action", &action_timer);
  if (err == ERROR_SUCCESS) {
    err = qzloop_timer_schedule_interval(&action_timer, qz_dur_from_secs(ACTION_TIMER_SECS), timer_callback, nullptr);
  }
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to register timer: %p{error}.", &err);
    return false;
  }
  return step(http_server_create(), "Failed to create action HTTP server.") &&
         step(internal_action_create(), "Failed to create internal action handler.") &&
         step(serial_action_create(), "Failed to create serial action handler.") &&
         step(action_contacts_create_cache(), "Failed to initialise contacts cache.") &&
         step(im_model_create(ploop_get(), ploop_message_queue_get(), nullptr) == ERROR_SUCCESS, "Failed to create IM model.") &&
         step(im_search_cache_create(), "Failed to create IM search cache.") &&
         step(im_cloud_storage_init(), "Failed to create IM cloud storage client.") &&
         step(phone_offline_state_create(), "Failed to create phone offline state.");
}

// Asks for a pass on the loop instead of running one in the caller. Before the event is registered
// the request is dropped, as there is nothing to signal yet.
void action_signal_update() {
  if (action_event_ready) qzloop_sync_event_signal(&action_event);
}

// One pass, reached from both the event and the timer: state is polled first, then the three
// request sources are updated, and action_update_all comes last.
void action_update() {
  state_update_poll();
  http_server_update();
  internal_action_update();
  serial_action_update();
  action_update_all();
}

void action_reset_on_disconnect() { action_contacts_clear_cache(true); }
