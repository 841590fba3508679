#include "base/tunnel/tunnel_pacing.h"

// Stand-in until the tunnels are built: there is nothing to pace yet.

void tunnel_set_wan_pacing_bit_rate(int64_t) {}

void tunnel_set_lan_pacing_bit_rate(int64_t) {}
