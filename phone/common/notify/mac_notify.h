#pragma once
// Device and power notifications.

#include "base/qzc/debug/error.h"

void mac_notify_register_media_device_change(void (*callback)(int kind));
void mac_notify_register_power_notifications(void (*callback)(int state));
