#include "base/tunnel/tunnel_pacing.h"

// Stand-in until the core runs the tunnel engine (weak where the engine
// defines the same function, so programs linking both get the engine's): there is nothing to pace yet.

__attribute__((weak)) void tunnel_set_wan_pacing_bit_rate(int64_t) {}

__attribute__((weak)) void tunnel_set_lan_pacing_bit_rate(int64_t) {}
