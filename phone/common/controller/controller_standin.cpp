#include "phone/common/controller/controller.h"

// Stand-in until the connection, device and tunnel controllers are built: no
// sign-in stopwatch runs, no video device is attached and no tunnel is kept
// at a minimum rate.

void controller_connection_timer_set_evsip_tls_resume(bool) {}

void controller_connection_timer_set_evsip_tcp_fastopen(bool) {}

bool controller_connection_timer_finish_invalidate(controller_connection_timing *timing) {
  *timing = {};
  return false;
}

void controller_device_report_attached_device() {}

void controller_device_send_time_message(int64_t, int64_t) {}

void controller_min_bw_set(uint32_t, uint32_t) {}
