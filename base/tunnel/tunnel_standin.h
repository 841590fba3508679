#pragma once
// Stand-in until the tunnels are built: what the signalling connection and
// the phone model call.

#include <cstdint>

uint16_t tunnel_get_local_media_port();
// Stops media tunnel 1 to 9.
void tunnel_stop_media_tunnel(uint32_t number);

struct qz_sock_addr;
// Opens media tunnel index (1 to 9) to peer; false when it cannot.
bool tunnel_start_media_tunnel(uint32_t index, uint32_t seq, const qz_sock_addr *peer, bool is_server, bool is_local,
                               const uint32_t *expected_peer_id);
