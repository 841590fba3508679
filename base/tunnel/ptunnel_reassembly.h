#pragma once
// Recovers tunnel records (record header, fragmentation header, inner bytes)
// from the byte stream of a TCP-carried tunnel: partial records and
// unexplained bytes are kept by sequence number for 2 s and joined as the
// missing pieces arrive, in any order. A fixed pool; nothing is allocated
// after creation. Used by one thread.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/tunnel/ptunnel_packet.h"

enum {
  PTUNNEL_REASSEMBLY_BUFFERS = 64,
  PTUNNEL_REASSEMBLY_BUFFER_SIZE = 1528,
  PTUNNEL_RECORD_MAX = 1500,  // record length field, fragmentation header included
};

struct ptunnel_reassembly;

ptunnel_reassembly *ptunnel_reassembly_create();
void ptunnel_reassembly_reset(ptunnel_reassembly *ctx, debug_output *log_ctx);
void ptunnel_reassembly_destroy(ptunnel_reassembly *ctx);

// True when a whole record starts at *offset inside the segment (its length
// in *record_size, *offset unchanged); false when the bytes from *offset
// were taken into buffers (*offset advanced). seq is the tunnel sequence
// number of the byte at *offset. ctx may be absent.
bool ptunnel_reassembly_handle_byte_stream(ptunnel_reassembly *ctx, const ptunnel_packet *segment, int32_t *offset,
                                           uint32_t seq, int32_t *record_size);
bool ptunnel_reassembly_have_packet(ptunnel_reassembly *ctx, int32_t *size);
// Copies the first complete record into packet->data (packet->size becomes
// its length) and frees its buffer; without data the record is dropped.
void ptunnel_reassembly_fetch_packet(ptunnel_reassembly *ctx, ptunnel_packet *packet, uint32_t *seq);

// Length of the record starting at data (header included), or -1; needs
// only the bytes it examines.
int32_t ptunnel_reassembly_record_size(const uint8_t *data, size_t available);
// Buffers in use, for tests.
int ptunnel_reassembly_buffers_in_use(const ptunnel_reassembly *ctx);
