#pragma once
// The engine's packet buffers: a free list of blocks for inner packets the
// stack builds (and heap blocks of the same layout for TCP segments), and a
// free list for outer packets and what the endpoints produce. Any party can
// release any buffer: the pktbuf's tag says where it came from.

#include <cstddef>
#include <cstdint>

#include "base/qzc/ds/pktbuf.h"
#include "base/tunnel/ptunnel.h"

enum : uint32_t {
  TUNNEL_TX_BLOCKS = 686,
  TUNNEL_TX_BLOCK_SIZE = 1728,
  TUNNEL_ENDPOINT_BLOCKS = 685,
  TUNNEL_ENDPOINT_BLOCK_SIZE = 1840,
  TUNNEL_PKTBUF_TAG_HEAP = 0xfead5,
  TUNNEL_PKTBUF_TAG_TX = 0xcafe000,
  TUNNEL_PKTBUF_TAG_ENDPOINT = 0xbadf00d,
};

// Sets up both free lists; later calls do nothing.
void tunnel_pktbuf_setup();

// The endpoints' callbacks.
void alloc_packet(ptunnel_packet *out, ptunnel *ps, int32_t size);
void free_packet(ptunnel *ps, ptunnel_packet *packet);
// The queue entry whose buffer a packet is, or none for an endpoint block.
struct tx_entry *tunnel_packet_tx_entry(const ptunnel_packet *packet);

// A pktbuf with 64 bytes of headroom and room for size (20 to 1600) bytes;
// none for a size outside that, or when no block is left (callers drop).
pktbuf *tunnel_pktbuf_alloc(size_t size, bool from_tx_freelist);
void tunnel_pktbuf_free(pktbuf *pkt);
uint8_t *tunnel_packet_alloc(size_t size);
void tunnel_packet_free(uint8_t *data);

// Wraps an inner packet an endpoint produced in an endpoint block as a
// pktbuf over exactly its bytes, without copying.
pktbuf *tunnel_pktbuf_wrap_endpoint_packet(const ptunnel_packet *packet);

uint32_t tunnel_pktbuf_tag(const pktbuf *pkt);
// Free blocks of each list, for the engine's own checks and tests.
size_t tunnel_pktbuf_free_blocks(bool tx_freelist);

// The hooks given to the user-space stack.
pktbuf *tunnel_pktbuf_alloc_qzinki(void *context, size_t size);
pktbuf *tunnel_pktbuf_alloc_qzinki_tcp(void *context, size_t size);
void tunnel_pktbuf_free_qzinki(void *context, pktbuf *pkt);
bool tunnel_pktbuf_send_qzinki(void *context, void *interface, pktbuf *pkt);
