#pragma once
// Media tunnels 1 to 9: direct tunnels to other endpoints beside the one to
// the service, run by the same engine.

#include <cstddef>
#include <cstdint>

#include "phone/net/tunnel/tunnel.h"

struct qz_sock_addr;
// Opens media tunnel index (1 to 9) to peer; false when it cannot.
bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool is_server, bool is_local,
                               const uint32_t *expected_peer_id);
// Stops media tunnel 1 to 9; nothing to do when it is idle.
void tunnel_stop_media_tunnel(uint32_t number);
// Media tunnel 1 to 9: 0 IDLE, 1 LISTENING, 2 CONNECTING, 3 CONNECTED, 4
// FAILED; its id, and the connection text when connected (else empty).
uint32_t tunnel_get_media_tunnel_state(uint32_t number, uint32_t *tunnel_id, char *text, size_t size);
const char *tunnel_media_tunnel_state_to_str(uint32_t state);
