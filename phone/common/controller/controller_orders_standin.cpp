#include "phone/common/controller/controller_orders.h"

#include "base/qzc/debug/debug.h"

// Stand-in until the bandwidth-test controller is built: each order is
// logged and dropped.

void controller_bandwidth_test_request(uint32_t index, uint16_t local_port, const qz_sock_addr *, uint32_t duration,
                                       uint32_t bit_rate, uint32_t pkt_size_min, uint32_t pkt_size_max) {
  QZ_DEBUG(DEBUG_PHONE, "controller_bandwidth_test_request(%u, %u, %u, %u, %u, %u)", index, local_port, duration,
           bit_rate, pkt_size_min, pkt_size_max);
}
