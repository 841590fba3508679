#include "phone/common/controller/controller_orders.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/model/model.h"

// Stand-in until the camera and bandwidth-test
// controllers are built: each order is logged and dropped.

bool controller_camera_goto_preset(uint32_t index) {
  QZ_DEBUG(DEBUG_PHONE, "controller_camera_goto_preset(%u)", index);
  return index < MODEL_CAMERA_PRESETS && model_get_phone()->camera_presets[index].valid;
}

void controller_camera_send_default_preset() { QZ_DEBUG(DEBUG_PHONE, "controller_camera_send_default_preset()"); }

void controller_camera_collect_positions(uint32_t request_id) {
  QZ_DEBUG(DEBUG_PHONE, "controller_camera_collect_positions(%u)", request_id);
}

void controller_bandwidth_test_request(uint32_t index, uint16_t local_port, const qz_sock_addr *, uint32_t duration,
                                       uint32_t bit_rate, uint32_t pkt_size_min, uint32_t pkt_size_max) {
  QZ_DEBUG(DEBUG_PHONE, "controller_bandwidth_test_request(%u, %u, %u, %u, %u, %u)", index, local_port, duration,
           bit_rate, pkt_size_min, pkt_size_max);
}
