#include "phone/common/provisioning/provisioning_neighbours.h"

#include "base/qzc/debug/debug.h"

// Stand-ins until the connection controller's cache, the invitation queue
// and the upgrade controller's queries are built: nothing is cached, every
// invitation is accepted and dropped, and upgrades run in the foreground.

void controller_connection_cache_provisioning_server_results(const qz_sock_addr *, uint32_t count,
                                                             const tunnel_selector *, int32_t, int32_t) {
  QZ_DEBUG(DEBUG_PHONE, "Connection cache not built: %u tunnel servers not kept", count);
}

void controller_connection_cache_log_server_url(const char *) {}

void controller_connection_invalidate_fast_sign_in() {}

void controller_connection_timer_invalidate() {}

void controller_connection_quiesce() {}

void controller_connection_dequiesce() {}

error_code controller_invites_invite(const char *) {
  QZ_DEBUG(DEBUG_PHONE, "Invitations not built: one invitation dropped");
  return ERROR_SUCCESS;
}

void controller_invites_invalidate() {}

bool controller_upgrade_disabled() { return false; }

bool controller_upgrade_is_backgrounded() { return false; }
