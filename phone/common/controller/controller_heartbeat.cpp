// The service's heartbeat: each TIME announces when the next one comes.
// The timer fires 15 s after that; a timely expiry drops the signalling
// connection, a late one (the machine slept, the loop stalled) restarts
// networking.
#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/watchdog/watchdog.h"

namespace {

// Connection and heartbeat messages both feed one timer. The listener turns each into a due time,
// kept in the phone model, and arms the timer; on expiry the handler measures how far past that
// due time it is and picks the recovery.
constexpr int64_t GRACE_SECS = 15;
constexpr int64_t LATE_SECS = 30;
constexpr int64_t WATCHDOG_HOLD_SECS = 60;

controller_timer timer;
qzloop *listening;

qzloop_timer *heartbeat_timer() { return controller_timer_get(&timer, "heartbeat"); }

void timeout(qzloop_timer *, void *) {
  qz_time now = time_internal_clock();
  qz_dur lateness = now - model_get_phone()->heartbeat_time;
  QZ_INFO(DEBUG_PHONE, "PBX heartbeat not received! (missing for %p{qz_dur})", static_cast<const void *>(&lateness));
  watchdog_disable_until("EVSIP heartbeat missing", now + qz_dur_from_secs(WATCHDOG_HOLD_SECS));
  // With 60 s announced at second 0, the due time is 60 and the timer fires at 75: 15 s late, so
  // disconnect. If the loop only gets to it at 100, it is 40 s late and networking restarts.
  if (lateness < qz_dur_from_secs(LATE_SECS)) controller_evsip_disconnect();
  else networking_restart();
}

// The reference is absolute, the delay counts from now; both callers choose them so that expiry
// falls GRACE_SECS after the reference.
void expect(qz_time reference, int64_t fire_in_secs) {
  model_get_phone()->heartbeat_time = reference;
  qzloop_timer_schedule_rel(heartbeat_timer(), qz_dur_from_secs(fire_in_secs), timeout, nullptr);
}

void listener(qzloop_message *message, void *) {
  qz_time now = time_internal_clock();
  if (message->id == PMSG_EVSIP_HEARTBEAT) {
    int64_t seconds = static_cast<int64_t>(message->word1);
    expect(now + qz_dur_from_secs(seconds), seconds + GRACE_SECS);
  } else if (message->word1 == 1) {
    // A new connection has announced nothing yet, so its first heartbeat is due within the grace
    // period.
    expect(now, GRACE_SECS);
  } else {
    model_get_phone()->heartbeat_time = 0;
    qzloop_timer_cancel(heartbeat_timer());
  }
}

}  // namespace

bool controller_heartbeat_create() {
  // Registers once per loop: a repeated call on the same loop would otherwise add the listeners
  // twice.
  if (listening == ploop_get()) return true;
  heartbeat_timer();
  ploop_message_listen_simple(PMSG_EVSIP_HEARTBEAT, listener, nullptr);
  ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, listener, nullptr);
  listening = ploop_get();
  return true;
}
