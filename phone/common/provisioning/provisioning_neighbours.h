#pragma once
// What provisioning calls of the connection controller, the invitations and
// the upgrade controller, by the names those modules give them.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "phone/schema/settings/settings_connection.h"

// Results kept for a later fast sign-in: up to 8 tunnel-server addresses
// with the tunnel's settings, and the log server.
void controller_connection_cache_provisioning_server_results(const qz_sock_addr *addresses, uint32_t count,
                                                             const tunnel_selector *settings, int32_t keepalive,
                                                             int32_t dscp);
void controller_connection_cache_log_server_url(const char *text);
void controller_connection_invalidate_fast_sign_in();
void controller_connection_timer_invalidate();
void controller_connection_quiesce();
void controller_connection_dequiesce();

error_code controller_invites_invite(const char *address);
void controller_invites_invalidate();

bool controller_upgrade_disabled();
bool controller_upgrade_is_backgrounded();
