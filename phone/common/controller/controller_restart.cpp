// The shared requests other modules make of the controllers: a reboot, and
// the service's delayed restart (on the desktop a reboot restarts
// networking too).
#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_orders.h"
#include "phone/common/controller/controller_timer.h"
#include "phone/common/networking/networking.h"

namespace {

qz_time reboot_time = -1;
controller_timer restart_timer;

void restart_now(qzloop_timer *, void *) { networking_restart(); }

}  // namespace

void controller_reboot() {
  QZ_INFO(DEBUG_PHONE, "*** Need to reboot ... ***");
  reboot_time = time_internal_clock();
}

qz_time controller_reboot_time() { return reboot_time; }

void controller_restart_networking(uint32_t seconds) {
  QZ_INFO(DEBUG_PHONE, "Restarting networking in %u s", seconds);
  qzloop_timer *timer = controller_timer_get(&restart_timer, "restart-networking");
  qzloop_timer_schedule_rel(timer, qz_dur_from_secs(seconds), restart_now, nullptr);
}

void controller_reboot_or_restart_networking(uint32_t seconds) { controller_restart_networking(seconds); }
