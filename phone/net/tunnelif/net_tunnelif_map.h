#pragma once
// Maps an inner packet from the tunnel onto the stack's own address.
#include <cstdint>

#include "base/qzc/ds/pktbuf.h"

// The service addresses inner packets to the tunnel's peer address; the
// stack answers to its own. False: refuse the packet (the caller frees it).
// Bytes past the IPv4 total length are trimmed off.
bool net_tunnelif_map_inner(pktbuf *packet, uint32_t address, uint32_t peer_address);
