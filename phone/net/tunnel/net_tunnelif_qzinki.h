#pragma once
// The user-space stack's tunnel interface, as the engine calls it.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/pktbuf.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzloop/qzloop.h"

error_code net_tunnelif_qzinki_init(qzloop *loop);
void net_tunnelif_qzinki_set_thread(qz_thread thread);
void net_tunnelif_qzinki_set_addr(uint32_t addr, uint32_t netmask, uint32_t gateway);
// One inner packet out of tunnel tunnel_index (0 the service's, 1 to 9 a
// media tunnel). Takes the packet when true; the caller frees it otherwise.
bool net_tunnelif_qzinki_rx(pktbuf *pkt, int tunnel_index);
// Stops or restarts the stack's sockets that send into that queue (0 to 13).
void net_tunnelif_qzinki_queue_full(int queue_id, bool full);
