#include "phone/net/tunnel/tunnel_media.h"

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"

// Requests are checked as the engine checks them; no media tunnel opens yet.

bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool, bool, const uint32_t *) {
  if (index < 1 || index > MEDIA_TUNNEL_COUNT) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel index (%i)", static_cast<int>(index));
    return false;
  }
  if (!qz_sock_addr_is_valid(peer)) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel peer address (%p{qz_sock_addr})", peer);
    return false;
  }
  QZ_WARN(DEBUG_TUNNEL, "Media tunnel %u (seq %u) not opened", index, seq);
  return false;
}

void tunnel_stop_media_tunnel(uint32_t) {}

uint32_t tunnel_get_media_tunnel_state(uint32_t, uint32_t *tunnel_id, char *text, size_t size) {
  *tunnel_id = 0;
  if (size > 0) text[0] = '\0';
  return 0;
}

const char *tunnel_media_tunnel_state_to_str(uint32_t state) {
  static const char *const names[] = {"IDLE", "LISTENING", "CONNECTING", "CONNECTED", "FAILED"};
  return state <= 4 ? names[state] : "UNKNOWN";
}
