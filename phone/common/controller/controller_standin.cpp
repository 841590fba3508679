#include "phone/common/controller/controller.h"

// Stand-ins until the device, media, camera, room-system and small
// controllers are built: each is created and stepped and does nothing; no
// video device is attached and no tunnel is kept at a minimum rate.

bool controller_device_create() { return true; }

void controller_device_update() {}

uint32_t controller_device_get_status() { return 0; }

void controller_device_report_attached_device() {}

void controller_device_send_time_message(int64_t, int64_t) {}

bool controller_media_create() { return true; }

void controller_media_update() {}

void controller_camera_update() {}

void controller_leds_create() {}

void controller_screensaver_create() {}

void controller_volume_create() {}

void controller_crestron_create() {}

void controller_conference_create() {}

void controller_keypad_enable(bool) {}

void lync_rs_start() {}

void lync_rs_stop() {}

void lync_rs_reset() {}

void lync_rs_update() {}

void controller_min_bw_set(uint32_t, uint32_t) {}
