#pragma once
// Stand-in until the tunnels are built: what the signalling connection and
// the phone model call.

#include <cstdint>

uint16_t tunnel_get_local_media_port();
// Stops media tunnel 1 to 9.
void tunnel_stop_media_tunnel(uint32_t number);
