#include "phone/common/notify/mac_notify.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and does nothing.

void mac_notify_register_media_device_change(void (*callback)(int kind)) {
  (void)callback;
}

void mac_notify_register_power_notifications(void (*callback)(int state)) {
  (void)callback;
}
