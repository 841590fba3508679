#include "base/tunnel/tunnel_standin.h"

// Stand-in until the tunnels are built: no media port yet, nothing to stop.

uint16_t tunnel_get_local_media_port() { return 0; }

void tunnel_stop_media_tunnel(uint32_t) {}
