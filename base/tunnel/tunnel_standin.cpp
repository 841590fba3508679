#include "base/tunnel/tunnel_standin.h"

// Stand-in until the core runs the tunnel engine (weak where the engine
// defines the same function, so programs linking both get the engine's): no media port yet, nothing to stop.

__attribute__((weak)) uint16_t tunnel_get_local_media_port() { return 0; }

void tunnel_stop_media_tunnel(uint32_t) {}
