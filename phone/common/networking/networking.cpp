// The networking state machine on "main_thread": each run moves at most one
// state, and every change queues the next run, so the machine walks until a
// state that waits.
#include "phone/common/networking/networking.h"

#include <cstdio>

#include "base/qzc/debug/debug.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "phone/action/action_state.h"
#include "phone/common/controller/controller.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/network_caches.h"
#include "phone/common/networking/connectivity.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/watchdog/watchdog.h"

namespace {

// Walks networking from cache loading through waiting for a route to configured. Events do little
// themselves: they record what happened (connectivity, suspend and resume times) and queue a run,
// and configure_cb() decides from the current state what follows. A state that does not move
// queues nothing, so the machine rests until the next event. Other threads reach it through posted
// messages or suspend_event, and the watchdog handle they share with the loop is guarded by
// suspend_lock. networking_create() has to come first, since it registers that event and the
// listeners.
constexpr int STATE_TYPE_NETWORK = 8;

networking_state state = NETWORKING_FIRST_STARTUP;
// True while a run is waiting, so several events before it give one run.
bool configure_scheduled;
bool has_connectivity;
// -1 when no suspend is outstanding; cleared once networking gets past ENABLE_WATCHDOG.
qz_time suspend_time = -1;
// -1 until a resume, then kept until the next suspend.
qz_time resume_time = -1;
qz_time cache_load_start;
connectivity_thread *watcher;
void (*connection_restart)();
char interface[32];

os_lock suspend_lock;  // all zero: a valid unlocked lock
// Handle from watchdog_disable(), or -1 when none is held; at most one is held at a time.
int suspend_watchdog = -1;
qz_time suspend_watchdog_time;
// Queues a run from another thread.
qzloop_sync_event_waitable suspend_event;

void configure_cb(void *);

// The flag has no lock, so this belongs on the phone loop; other threads signal suspend_event
// instead.
void queue_run() {
  if (configure_scheduled) return;
  configure_scheduled = true;
  qzloop_callback_schedule(ploop_get(), configure_cb, nullptr);
}

void state_change(networking_state old_state, networking_state new_state) {
  if (old_state == new_state) return;
  QZ_INFO(DEBUG_PHONE, "NETWORKING: %s -> %s", networking_state_to_str(old_state), networking_state_to_str(new_state));
  state_update_push_by_type(STATE_TYPE_NETWORK);
  state_update_push_by_type(STATE_TYPE_SETUP);
  // Posts 1 on entering CONFIGURED and 0 on leaving it; a step such as STARTUP to
  // WAIT_FOR_CONNECTIVITY posts nothing.
  if (old_state == NETWORKING_CONFIGURED || new_state == NETWORKING_CONFIGURED)
    ploop_message_post_i(PMSG_NETWORKING_CONFIGURED_STATE, new_state == NETWORKING_CONFIGURED ? 1 : 0);
  queue_run();
}

// For changes made outside a run. Inside one, the cases assign the state directly and
// configure_cb() reports the change at its end.
void set_state(networking_state next) {
  networking_state old_state = state;
  state = next;
  state_change(old_state, next);
}

void startup() {
  model_phone_t *phone = model_get_phone();
  phone->provisioning_value = phone->local.provisioning_ip != UINT32_MAX ? 2 : 0;
  // After a resume the last report may be out of date, so the watcher is told to look again.
  // has_connectivity is not cleared here, so the wait can end on the earlier report.
  if (resume_time != -1) connectivity_thread_force_update(watcher);
  state = NETWORKING_WAIT_FOR_CONNECTIVITY;
}

// Called on the way to CONFIGURED, so a watchdog disabled for a suspend stays off until there is
// connectivity again. Without a held handle it just clears the suspend time.
void release_suspend_watchdog() {
  os_lock_obtain(&suspend_lock);
  if (suspend_watchdog >= 0) {
    watchdog_enable(suspend_watchdog);
    suspend_watchdog = -1;
  }
  suspend_time = -1;
  os_lock_release(&suspend_lock);
}

void finish_cache_load() {
  int qzinki_entries, tls_entries;
  // Not ready yet: the state stays, and the caches' loaded callback queues the run that gets past
  // this.
  if (!network_caches_loaded(&qzinki_entries, &tls_entries)) return;
  qz_dur took = time_internal_clock() - cache_load_start;
  QZ_INFO(DEBUG_PHONE, "Finished network cache load: %d qzinki %d tls in %p{qz_dur}", qzinki_entries, tls_entries,
          static_cast<const void *>(&took));
  state = NETWORKING_STARTUP;
}

void create_caches(void *) {
  // Taken before the call because without a settings store the caches report themselves loaded
  // inside it.
  cache_load_start = time_internal_clock();
  network_caches_create(queue_run);
}

void configure_cb(void *) {
  // Cleared before the work, or the queue_run() in state_change() would be ignored and the walk
  // would stop after one step.
  configure_scheduled = false;
  networking_state start = state;
  switch (state) {
    case NETWORKING_FIRST_STARTUP: finish_cache_load(); break;
    case NETWORKING_STARTUP: startup(); break;
    case NETWORKING_WAIT_FOR_CONNECTIVITY:
      // Without connectivity nothing changes and no run is queued; connectivity_change_msgcb()
      // queues the next one.
      if (has_connectivity) state = NETWORKING_ENABLE_WATCHDOG;
      break;
    case NETWORKING_ENABLE_WATCHDOG:
      release_suspend_watchdog();
      state = NETWORKING_CONFIGURED;
      break;
    case NETWORKING_CONFIGURED: break;
    case NETWORKING_RESTART: controller_reboot(); break;
    default: QZ_WARN(DEBUG_PHONE, "Unhandled networking state (%i)", static_cast<int>(state)); break;
  }
  state_change(start, state);
}

// The connection steps start over, and networking with them unless the
// caches are still loading.
void restart_from_startup() {
  if (connection_restart) connection_restart();
  if (state != NETWORKING_FIRST_STARTUP) set_state(NETWORKING_STARTUP);
}

void connectivity_change_msgcb(qzloop_message *, void *) {
  model_phone_t *phone = model_get_phone();
  connectivity_thread_get_info(watcher, &phone->network_connection);
  connectivity_thread_get_interface(watcher, interface, sizeof interface);
  // The model is filled in before PMSG_CONNECTIVITY_CHANGE is posted, so its listeners find the
  // new link there.
  has_connectivity = connectivity_info_valid(&phone->network_connection);
  // A loss is logged and posted but does not leave CONFIGURED; that takes a restart or a resume.
  if (state == NETWORKING_CONFIGURED && !has_connectivity) QZ_WARN(DEBUG_PHONE, "Connectivity lost!");
  ploop_message_post_i(PMSG_CONNECTIVITY_CHANGE, has_connectivity ? 1 : 0);
  queue_run();
}

void networking_msgcb(qzloop_message *message, void *) {
  if (message->id == PMSG_SYSTEM_SUSPEND) networking_handle_system_suspend();
  else networking_handle_system_resume();
}

// On "connectivity": only posts.
void connectivity_thread_change_cb(void *) { ploop_message_post_empty(PMSG_CONNECTIVITY_THREAD_CHANGE); }

void suspend_now(const char *reason, const char *line) {
  os_lock_obtain(&suspend_lock);
  // The first caller disables the watchdog. A resume that follows an announced suspend finds the
  // handle held and just signals the loop.
  if (suspend_watchdog < 0) {
    suspend_watchdog = watchdog_disable(reason);
    suspend_watchdog_time = time_internal_clock();
    QZ_INFO(DEBUG_PHONE, "%s", line);
  }
  os_lock_release(&suspend_lock);
  qzloop_sync_event_signal(&suspend_event);
}

void suspend_event_cb(qzloop_sync_event_waitable *event, void *) {
  // Reset before queueing, so that a signal arriving later wakes the loop again.
  qzloop_sync_event_reset(event);
  queue_run();
}

}  // namespace

bool networking_create() {
  model_phone_t *phone = model_get_phone();
  qz_sock_addr_clear(&phone->network_connection.source);
  phone->network_connection.type = CONNECTIVITY_TYPE_NOT_AVAIL;
  phone->network_connection.subtype = 5;  // as the type, until the first report
  // Fails before the watcher thread or any listener exists, so there is nothing to undo.
  if (qzloop_sync_event_register(ploop_get(), suspend_event_cb, nullptr, &suspend_event) != ERROR_SUCCESS) return false;
  connectivity_thread_create(&watcher, connectivity_thread_change_cb, nullptr);
  ploop_message_listen_simple(PMSG_SYSTEM_SUSPEND, networking_msgcb, nullptr);
  ploop_message_listen_simple(PMSG_SYSTEM_RESUME, networking_msgcb, nullptr);
  ploop_message_listen_simple(PMSG_CONNECTIVITY_THREAD_CHANGE, connectivity_change_msgcb, nullptr);
  // Deferred to the loop: the settings store is looked up when this callback runs, not during
  // networking_create().
  qzloop_callback_schedule(ploop_get(), create_caches, nullptr);
  return true;
}

void networking_set_connection_restart(void (*restart)()) { connection_restart = restart; }

void networking_restart() {
  QZ_INFO(DEBUG_PHONE, "networking_restart()");
  restart_from_startup();
}

bool networking_is_configured() { return state == NETWORKING_CONFIGURED; }
networking_state networking_get_state() { return state; }

const char *networking_state_to_str(int value) {
  // Indexed by the enum's values, so the order must match networking_state.
  static const char *const names[] = {"FIRST_STARTUP", "STARTUP", "WAIT_FOR_CONNECTIVITY",
                                      "ENABLE_WATCHDOG", "CONFIGURED", "RESTART"};
  return value >= 0 && value <= NETWORKING_RESTART ? names[value] : "unknown";
}

// Points at the buffer that each connectivity report rewrites; copy it to keep a name.
const char *networking_get_interface() { return interface; }
int networking_get_error() { return 0; }
void networking_get_osd_msg() {}
void networking_opened_settings() {}
void networking_device_is_restarting() {}

void networking_handle_system_suspend() {
  QZ_INFO(DEBUG_PHONE, "System is suspending...");
  suspend_time = time_internal_clock();
  resume_time = -1;
  queue_run();
}

void networking_handle_system_resume() {
  // This only queues the STARTUP run, so resume_time, set below, is in place by the time startup()
  // checks it.
  restart_from_startup();
  // No suspend was recorded since networking last got past ENABLE_WATCHDOG.
  if (suspend_time == -1) {
    QZ_INFO(DEBUG_PHONE, "System is resuming after unannounced suspend...");
    suspend_time = time_internal_clock();
  } else {
    QZ_INFO(DEBUG_PHONE, "System is resuming ...");
  }
  resume_time = time_internal_clock();
  queue_run();
}

void networking_handle_system_suspend_now() {
  suspend_now("INPUT_ACTION_SYSTEM_SUSPEND", "Disabled watchdog for system suspend");
}

// Disables the watchdog if no suspend did, so it stays off while networking starts over.
void networking_handle_system_resume_now() {
  suspend_now("INPUT_ACTION_SYSTEM_RESUME without SUSPEND", "Disabled watchdog after unannounced suspend");
}
