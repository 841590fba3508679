#pragma once
// Stand-in until the tunnels are built: what the signalling connection and
// the phone model call.

#include <cstddef>
#include <cstdint>

uint16_t tunnel_get_local_media_port();
// Stops media tunnel 1 to 9.
void tunnel_stop_media_tunnel(uint32_t number);

struct qz_sock_addr;
// Opens media tunnel index (1 to 9) to peer; false when it cannot.
bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool is_server, bool is_local,
                               const uint32_t *expected_peer_id);

// The tunnel to the service: connected (never, until it is built).
bool tunnel_is_connected();
// Media tunnel 1 to 9: 0 IDLE, 1 LISTENING, 2 CONNECTING, 3 CONNECTED, 4
// FAILED; its id, and the connection text when connected (else empty).
uint32_t tunnel_get_media_tunnel_state(uint32_t number, uint32_t *tunnel_id, char *text, size_t size);
const char *tunnel_media_tunnel_state_to_str(uint32_t state);
