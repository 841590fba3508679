#include "phone/common/controller/controller_device_state.h"
#include "phone/common/controller/controller_items.h"

// Stand-ins until the bandwidth-test and conference controllers are built.

uint32_t controller_bandwidth_test_media_availability() { return 0; }

uint32_t controller_conference_get_detail_change_sequence(const model_scheduled_conference_t *) { return 0; }
