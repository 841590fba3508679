// The "connectivity" thread: probes after start and after every settled
// kernel change, then again on a widening series while links settle, and
// calls back when the report changes in a way that matters.
#include <net/if.h>

#include <cstdio>
#include <cstdlib>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_sync.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/networking/connectivity.h"

// The loop, timer, watcher and step are used on the thread itself once it runs. Other threads
// reach the report and the interface name through the lock, and ask for a probe through the forced
// event.
struct connectivity_thread {
  qzloop *loop;
  connectivity_watcher *watcher;
  qzloop_timer holdoff;
  int step;
  os_lock lock;
  connectivity_info report;       // under lock
  char interface[IF_NAMESIZE + 1];  // under lock
  qzloop_sync_event_waitable forced;
  void (*callback)(void *arg);
  void *arg;
};

namespace {

// Milliseconds to the next probe after probe step n.
constexpr int64_t HOLDOFF_MS[] = {10, 190, 800, 2000, 5000, 7000};
// Equals the number of waits above: the probes at steps 0 to 5 each plan the next one, and the
// probe at step 6 ends the series.
constexpr int LAST_STEP = 6;

const void *as_error(const error_code *err) { return err; }

void probe(qzloop_timer *, void *arg);

void schedule(connectivity_thread *ct, int64_t ms) {
  qzloop_timer_schedule_rel(&ct->holdoff, qz_dur_from_ms(ms), probe, ct);
}

void probe(qzloop_timer *, void *arg) {
  auto *ct = static_cast<connectivity_thread *>(arg);
  connectivity_info next = {};
  // A failed probe leaves the report untouched, so these values and the empty source are what it
  // then stands for.
  next.type = CONNECTIVITY_TYPE_NOT_AVAIL;
  next.subtype = CONNECTIVITY_SUBTYPE_NOT_AVAIL;
  char interface[IF_NAMESIZE + 1] = "";
  qz_sock_addr destination;
  connectivity_probe_destination(&destination);
  connectivity_get_for_dest(&destination, &next, interface, sizeof interface);
  // Details still missing at the end of a series are settled as unknown. This also makes them
  // count as known below, so a Wi-Fi link first reported as "wifi not-avail" is reported once more
  // as "wifi unknown".
  if (ct->step == LAST_STEP) {
    if (next.type == CONNECTIVITY_TYPE_NOT_AVAIL) next.type = CONNECTIVITY_TYPE_UNKNOWN;
    if (next.subtype == CONNECTIVITY_SUBTYPE_NOT_AVAIL) next.subtype = CONNECTIVITY_SUBTYPE_UNKNOWN;
  }
  os_lock_obtain(&ct->lock);
  // Probes run on this thread alone and nothing else writes the report, so the copy stays current
  // after the lock is released.
  connectivity_info current = ct->report;
  os_lock_release(&ct->lock);
  // With the same address, a report that has a not-avail part is not passed on. A new series on an
  // unchanged link thus does not turn "ethernet unknown" back into "ethernet not-avail".
  bool known = next.type != CONNECTIVITY_TYPE_NOT_AVAIL && next.subtype != CONNECTIVITY_SUBTYPE_NOT_AVAIL;
  if (connectivity_info_equal(&next, &current)) {
    QZ_TRACE(DEBUG_PHONE, "Connectivity update but no change");
  } else if (!qz_sock_addr_equals_addr(&next.source, &current.source) || known) {
    char from[128], to[128];
    connectivity_info_to_str(&current, from, sizeof from);
    connectivity_info_to_str(&next, to, sizeof to);
    QZ_WARN(DEBUG_PHONE, "Connectivity change: %s -> %s [backoff %d]", from, to, ct->step);
    // The report and its interface name change under one lock. It is released before the callback,
    // which may itself ask for the new report and would need the lock for that.
    os_lock_obtain(&ct->lock);
    ct->report = next;
    snprintf(ct->interface, sizeof ct->interface, "%s", interface);
    os_lock_release(&ct->lock);
    ct->callback(ct->arg);
  } else {
    QZ_TRACE(DEBUG_PHONE, "Connectivity update but unimportant change");
  }
  // After start the probes run at about 1, 11, 201, 1001, 3001, 8001 and 15001 ms.
  int step = ct->step++;
  if (step < LAST_STEP) schedule(ct, HOLDOFF_MS[step]);
}

// Something changed: a new series from step 1.
void changed(void *arg) {
  auto *ct = static_cast<connectivity_thread *>(arg);
  ct->step = 1;
  // A short wait is enough, as kernel changes have already settled for 500 ms in the watcher.
  schedule(ct, 10);
}

void forced(qzloop_sync_event_waitable *event, void *arg) {
  qzloop_sync_event_reset(event);
  changed(arg);
}

void *thread_main(void *arg) {
  auto *ct = static_cast<connectivity_thread *>(arg);
  // The watcher listens before the first probe is planned, so a change that comes during that
  // probe is not missed.
  error_code err = connectivity_create(&ct->watcher, ct->loop, changed, ct);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to create connectivity: %p{error}", as_error(&err));
  err = qzloop_timer_create(ct->loop, "connectivity-holdoff", &ct->holdoff);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to create timer: %p{error}", as_error(&err));
  ct->step = 0;
  schedule(ct, 1);
  qzloop_run_forever(ct->loop);
}

}  // namespace

void connectivity_thread_create(connectivity_thread **handle, void (*callback)(void *arg), void *arg) {
  // The zeroed memory gives a report with no source, which prints as "none", and an empty
  // interface name.
  auto *ct = static_cast<connectivity_thread *>(calloc(1, sizeof(connectivity_thread)));
  QZ_ASSERT(ct, "ct: malloc failed");
  ct->callback = callback;
  ct->arg = arg;
  ct->report.type = CONNECTIVITY_TYPE_NOT_AVAIL;
  ct->report.subtype = CONNECTIVITY_SUBTYPE_NOT_AVAIL;
  os_lock_init(&ct->lock);
  error_code err = qzloop_create(&ct->loop);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to create qzloop: %p{error}", as_error(&err));
  // Registered before the thread starts, so an update can be forced as soon as the caller has the
  // handle.
  err = qzloop_sync_event_register(ct->loop, forced, ct, &ct->forced);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to register sync event: %p{error}", as_error(&err));
  qz_thread thread;
  // From here on the callback can run on the new thread, even before this function returns, so
  // what arg points to must be ready.
  err = qz_thread_create(&thread, thread_main, ct, "connectivity", -1);
  QZ_ASSERT(err == ERROR_SUCCESS, "Failed to create connectivity thread: %p{error}", as_error(&err));
  *handle = ct;
}

void connectivity_thread_get_info(connectivity_thread *ct, connectivity_info *report) {
  os_lock_obtain(&ct->lock);
  *report = ct->report;
  os_lock_release(&ct->lock);
}

void connectivity_thread_get_interface(connectivity_thread *ct, char *name, size_t size) {
  os_lock_obtain(&ct->lock);
  snprintf(name, size, "%s", ct->interface);
  os_lock_release(&ct->lock);
}

// Only signals the event. The new series is started on the connectivity thread, so the step needs
// no lock.
void connectivity_thread_force_update(connectivity_thread *ct) { qzloop_sync_event_signal(&ct->forced); }
