#include "phone/common/controller/controller_device_state.h"
#include "phone/common/controller/controller_items.h"
#include "phone/common/model/model.h"

// The service's connection indicator; 8 and 9 say that it runs a bandwidth
// test.
uint32_t controller_bandwidth_test_media_availability() { return model_get_phone()->connection_indicator; }

// Meetings' details never change on this platform.
uint32_t controller_conference_get_detail_change_sequence(const model_scheduled_conference_t *) { return 0; }
