#pragma once
// The tunnel's send pacing, as the service sets it.

#include <cstdint>

// Bits per second towards the service (WAN) and the local network (LAN);
// -1 turns pacing off. Other values of 0 or below are refused.
void tunnel_set_wan_pacing_bit_rate(int64_t rate);
void tunnel_set_lan_pacing_bit_rate(int64_t rate);
