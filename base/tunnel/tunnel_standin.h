#pragma once
// Stand-in until the tunnels are built: what the signalling connection reads.

#include <cstdint>

uint16_t tunnel_get_local_media_port();
