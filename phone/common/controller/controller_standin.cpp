#include "phone/common/controller/controller.h"

// Stand-ins until the room-system and small controllers are built: each is
// created and stepped and does nothing; no tunnel is kept at a minimum rate.

void controller_leds_create() {}

void controller_screensaver_create() {}

void controller_volume_create() {}

void controller_crestron_create() {}

void controller_conference_create() {}

void controller_keypad_enable(bool) {}

void controller_pc_select(uint32_t) {}

void lync_rs_start() {}

void lync_rs_stop() {}

void lync_rs_reset() {}

void lync_rs_update() {}

void controller_min_bw_set(uint32_t, uint32_t) {}
