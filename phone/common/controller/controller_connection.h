#pragma once
// The connection steps: from a working network to a signed-in signalling
// connection, one step after another as the chosen profile says, with the
// results of the last sign-in cached in the settings store so that the next
// start can skip provisioning and upgrade. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "phone/schema/settings/settings_connection.h"

enum connection_step : uint32_t {
  CONNECTION_STEP_INVALID = 0,
  CONNECTION_STEP_NETWORKING = 1,
  CONNECTION_STEP_PROVISIONING = 2,
  CONNECTION_STEP_TUNNEL = 3,
  CONNECTION_STEP_UPGRADE = 4,
  CONNECTION_STEP_LYNC_RS = 5,
  CONNECTION_STEP_EVSIP = 6,
  CONNECTION_STEP_FINISHED = 7,
};

const char *connection_step_to_str(uint32_t step);

void controller_connection_create();
void controller_connection_destroy();
// Stops every step module and starts over from NETWORKING (networking
// calls it on every restart).
void controller_connection_restart();
void controller_connection_quiesce();
void controller_connection_dequiesce();
bool controller_connection_is_finished();
// Under "pbx_ip" the core never provisions: nothing waits for it.
bool controller_connection_skips_provisioning();
connection_step controller_connection_get_step();

// Dropping the cached record (the form with a callback is among the
// service's orders, controller_orders.h).
void controller_connection_invalidate_fast_sign_in();

// What the upgrade and provisioning steps learn, kept for the next start.
void controller_connection_cache_upgrade_server_results(const qz_sock_addr *pbx, uint32_t evsip_major,
                                                        uint32_t evsip_minor, uint32_t fw_version,
                                                        uint32_t fw_revision);
void controller_connection_cache_provisioning_server_results(const qz_sock_addr *stbc_addrs, uint32_t count,
                                                             const tunnel_selector *selector,
                                                             int64_t keepalive_interval, uint32_t tos);
void controller_connection_cache_log_server_url(const char *text);
// The record in memory and whether it is valid (loaded or signed in with).
const settings_connection *controller_connection_cached_record(bool *valid);

// The sign-in stopwatch.
struct controller_connection_timing {
  qz_dur elapsed;
  bool fast_sign_in;
  bool fast_open;
  bool tls_resumed;
  bool first_connection;
};
void controller_connection_timer_start();
void controller_connection_timer_invalidate();
void controller_connection_timer_set_is_fast_sign_in(bool fast);
void controller_connection_timer_set_evsip_tls_resume(bool resumed);
void controller_connection_timer_set_evsip_tcp_fastopen(bool used);
// False when the stopwatch was not running; otherwise fills the timing,
// counts the measurement and resets the stopwatch and its flags.
bool controller_connection_timer_finish_invalidate(controller_connection_timing *timing);
