#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/tunnel/tunnel_standin.h"

// Stand-in until the tunnels are built: requests are checked as the tunnel
// checks them, and none can be opened.

bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool, bool, const uint32_t *) {
  if (index < 1 || index > 9) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel index (%i)", static_cast<int>(index));
    return false;
  }
  if (!qz_sock_addr_is_valid(peer)) {
    QZ_WARN(DEBUG_TUNNEL, "Invalid media tunnel peer address (%p{qz_sock_addr})", peer);
    return false;
  }
  QZ_WARN(DEBUG_TUNNEL, "Media tunnel %u (seq %u) not opened: no tunnel engine", index, seq);
  return false;
}
