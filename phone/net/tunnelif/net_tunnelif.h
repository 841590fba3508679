#pragma once
// Packet buffers from the tunnel's allocator, for the stack's luffs and
// their owners; none before the tunnel interface is set up.
#include <cstddef>

#include "base/qzc/ds/pktbuf.h"
#include "base/qzloop/qzloop_socket.h"

const qzloop_pktbuf_pool *net_get_qzink_pktbuf_allocator();
// A packet of exactly length bytes with 64 bytes of header room.
pktbuf *net_pktbuf_alloc(size_t length);
// An empty packet with 64 bytes of header room and 1500 of payload room.
pktbuf *net_pktbuf_alloc_unsized();
void net_pktbuf_free(pktbuf *p);
