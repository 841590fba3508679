#pragma once
// The tunnel controller: the TUNNEL connection step over the tunnel engine.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

enum tunnel_controller_state : uint32_t {
  TUNNEL_CONTROLLER_STARTUP = 0,
  TUNNEL_CONTROLLER_WAITING_TO_CONNECT = 1,
  TUNNEL_CONTROLLER_CONNECTED = 2,
  TUNNEL_CONTROLLER_ERROR = 3,
};
const char *tunnel_controller_state_to_str(uint32_t state);

// Creates the engine (once per process) and listens for its reports; false
// when the engine cannot be made.
bool controller_tunnel_create();
// Starts the tunnel towards the phone record's tunnel server; networking is
// restarted 5 s after a start that fails, 10 s after a tunnel that drops.
void controller_tunnel_start();
// Resets the signalling connection and the tunnel, then stops the tunnel.
void controller_tunnel_stop();
bool controller_tunnel_connected();
tunnel_controller_state controller_tunnel_get_state();
// 0 none, 2 the tunnel could not be started, 3 it went down or never came up.
uint32_t controller_tunnel_get_error();
qz_time controller_tunnel_get_reconnect_time();
// The connection screen's entries: 342 while fine, 340 or 341 for the
// error, then 343 with the seconds until the retry.
void controller_tunnel_get_osd_msg(int lines, uint32_t *entries, int64_t *seconds);
// Runs on the engine's thread: posts the report to the phone loop.
void controller_tunnel_state_change_cb(int kind);
