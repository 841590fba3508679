#include "phone/common/controller/controller_evsip_standin.h"

// Stand-in until the connection and device controllers are built: no
// sign-in stopwatch runs and no video device is attached.

void controller_connection_timer_set_evsip_tls_resume(bool) {}

void controller_connection_timer_set_evsip_tcp_fastopen(bool) {}

bool controller_connection_timer_finish_invalidate(controller_connection_timing *timing) {
  *timing = {};
  return false;
}

void controller_device_report_attached_device() {}

void controller_device_send_time_message(int64_t, int64_t) {}
