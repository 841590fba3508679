#pragma once
// The controllers of each phone-loop step: created once in a fixed order,
// stepped every 100 ms, with the service's heartbeat watched and the shared
// requests of other modules (a reboot, a delayed networking restart).

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/controller/controller_connection.h"
#include "phone/common/controller/controller_tunnel.h"

// Controller state: 0 before the first step, 2 connecting, 3 connected
// steps but no signalling, 4 in service, 7 the attached device is busy.
enum : uint32_t {
  CONTROLLER_STATE_NONE = 0,
  CONTROLLER_STATE_CONNECTING = 2,
  CONTROLLER_STATE_NO_SIGNALLING = 3,
  CONTROLLER_STATE_IN_SERVICE = 4,
  CONTROLLER_STATE_DEVICE_BUSY = 7,
};

bool controller_create();
void controller_update();
bool controller_destroy();
uint32_t controller_get_state();

// A reboot is due from now on; the step ends the process with code 42.
void controller_reboot();
bool controller_received_reboot();
// -1 when no reboot is pending.
qz_time controller_reboot_time();

// The heartbeat watch on loop messages 7 and 8.
bool controller_heartbeat_create();

void controller_conference_state_update();
bool controller_prevent_screen_saver();
bool controller_prevent_power_saving();

// The attached video device.
bool controller_device_create();
void controller_device_update();
uint32_t controller_device_get_status();
void controller_device_report_attached_device();
void controller_device_send_time_message(int64_t pbx_time, int64_t debug_seconds);

// Media configuration, camera, tunnel and the small controllers.
bool controller_media_create();
void controller_media_update();
void controller_camera_update();
void controller_leds_create();
void controller_screensaver_create();
void controller_volume_create();
void controller_crestron_create();
void controller_conference_create();
void controller_keypad_enable(bool enable);
// Selects the attached device's PC input 0 to 5.
bool controller_pc_select(uint32_t input);

// The room-system network exchange, a connection step of room systems.
void lync_rs_start();
void lync_rs_stop();
void lync_rs_reset();
void lync_rs_update();

// A tunnel's minimum bandwidth in bits per second; 0 ends it.
void controller_min_bw_set(uint32_t bits_per_second, uint32_t tunnel);
