#pragma once
// Media tunnels 1 to 9: direct tunnels to media peers beside the one to the
// service, run by the same engine on the UDP socket of the local media
// port. Start and stop only record a request; the Tunnel thread acts on it.

#include <cstddef>
#include <cstdint>

#include "phone/net/tunnel/tunnel.h"

enum media_tunnel_state : uint32_t {
  MEDIA_TUNNEL_STATE_IDLE = 0,
  MEDIA_TUNNEL_STATE_LISTENING = 1,
  MEDIA_TUNNEL_STATE_CONNECTING = 2,
  MEDIA_TUNNEL_STATE_CONNECTED = 3,
  MEDIA_TUNNEL_STATE_FAILED = 4,
};

struct qz_sock_addr;
// Requests media tunnel index (1 to 9) towards peer, or its restart with new
// values; false when the request is refused. The expected peer id is wide
// text (may be none).
bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool is_server, bool is_local,
                               const uint32_t *expected_peer_id);
// Requests a stop of media tunnel 1 to 9; nothing to do when it is idle.
void tunnel_stop_media_tunnel(uint32_t number);
// The state of media tunnel 1 to 9, its id, and the peer's id when
// connected (else an empty text). tunnel_id and text may be none.
uint32_t tunnel_get_media_tunnel_state(uint32_t number, uint32_t *tunnel_id, char *text, size_t size);
const char *tunnel_media_tunnel_state_to_str(uint32_t state);
