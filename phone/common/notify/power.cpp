// Sleep and wake from logind's PrepareForSleep signal on the system bus:
// true before the machine sleeps, false once it woke. The core never delays
// or vetoes a sleep, so it takes no inhibitor.
#include <systemd/sd-bus.h>

#include <cerrno>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "phone/common/notify/mac_notify.h"

namespace {

void (*power_callback)(int woke);
sd_bus *bus;

int prepare_for_sleep(sd_bus_message *message, void *, sd_bus_error *) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) {
    QZ_WARN(DEBUG_NOTIFY, "PrepareForSleep without its flag: ignored");
    return 0;
  }
  if (sleeping) {
    QZ_INFO(DEBUG_NOTIFY, "kIOMessageSystemWillSleep: Forced sleep");
    power_callback(0);
  } else {
    QZ_INFO(DEBUG_NOTIFY, "kIOMessageSystemHasPoweredOn: Finished waking");
    power_callback(1);
  }
  return 0;
}

void *run_bus(void *) {
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      QZ_ERROR(DEBUG_NOTIFY, "Lost the system bus (%d): no more power notifications", r);
      return nullptr;
    }
    // sd-bus reports failures as negative errno values, not through errno.
    if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0 && r != -EINTR) {
      QZ_ERROR(DEBUG_NOTIFY, "Lost the system bus (%d): no more power notifications", r);
      return nullptr;
    }
  }
}

}  // namespace

void mac_notify_register_power_notifications(void (*callback)(int woke)) {
  power_callback = callback;
  bool ok = sd_bus_open_system(&bus) >= 0 &&
            sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", prepare_for_sleep,
                                nullptr) >= 0;
  qz_thread thread;
  ok = ok && qz_thread_create(&thread, run_bus, nullptr, "Power Notify", -1) == ERROR_SUCCESS;
  if (!ok) {
    QZ_ERROR(DEBUG_NOTIFY, "Failed to register for power notifications");
    bus = sd_bus_flush_close_unref(bus);
  }
}
