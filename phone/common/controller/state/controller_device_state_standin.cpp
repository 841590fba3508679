#include <cstring>

#include "phone/common/controller/controller_device_state.h"
#include "phone/common/controller/controller_items.h"

// Stand-ins until the device and media controllers are built: no video
// device is attached and the volume sits at the middle; the ringing device
// and per-device volumes come from the device controllers' stand-in.

void controller_device_get_attached(controller_device_attached *out) { memset(out, 0, sizeof *out); }

bool controller_device_rs_supports_multiple_cameras() { return false; }

void controller_device_get_resolution(uint32_t, controller_device_resolution *out) { *out = {}; }

uint32_t controller_media_get_volume() { return 5; }

uint32_t controller_bandwidth_test_media_availability() { return 0; }

uint32_t controller_conference_get_detail_change_sequence(const model_scheduled_conference_t *) { return 0; }
