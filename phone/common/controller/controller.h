#pragma once
// The controllers of each phone-loop step.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

bool controller_create();
void controller_update();
bool controller_received_reboot();

// The connection steps: point the signalling connection at the PBX named by
// "pbx_ip" and keep it up, watching the service's heartbeat.
bool controller_connection_create();
// The connection steps start over (networking restarts them).
void controller_connection_restart();

// The sign-in stopwatch.
struct controller_connection_timing {
  qz_dur elapsed;
  bool fast_sign_in;
  bool fast_open;
  bool tls_resumed;
  bool first_connection;
};
void controller_connection_timer_set_evsip_tls_resume(bool resumed);
void controller_connection_timer_set_evsip_tcp_fastopen(bool used);
// True when a sign-in stopwatch was running; the stopwatch is reset.
bool controller_connection_timer_finish_invalidate(controller_connection_timing *timing);

// The attached video device.
void controller_device_report_attached_device();
void controller_device_send_time_message(int64_t pbx_time, int64_t debug_seconds);

// A tunnel's minimum bandwidth in bits per second; 0 ends it.
void controller_min_bw_set(uint32_t bits_per_second, uint32_t tunnel);
