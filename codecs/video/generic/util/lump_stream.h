#pragma once
// The single-producer, single-consumer queue of coded units between a coder
// and its packetiser, file writer or decoder: a ring of descriptors over a
// ring of data bytes, both owned by the caller.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"

enum : uint32_t {
  LUMP_FLAG_FIRST = 1,
  LUMP_FLAG_LAST = 2,
  LUMP_FLAG_KEY = 4,
  LUMP_FLAG_LOSS_BEFORE = 8,
};

struct lump_t {
  uint8_t *data;
  uint32_t start_bit;
  uint32_t end_bit;
  int64_t timestamp;
  uint64_t rtp_seq_range;
  uint32_t flags;
  uint32_t qzv_frame;
};

struct lump_stream_t {
  lump_t *lumps;
  uint64_t lump_count;
  uint8_t *data;
  uint32_t data_size;
  uint32_t max_lump_size;
  uint64_t lump_start;
  uint64_t lump_end;
  os_cond cond;
};

// Free descriptors a producer needs before it may start another unit.
constexpr int64_t LUMP_STREAM_MIN_FREE_SLOTS = 16;

error_code stream_init(lump_stream_t *stream, uint8_t *data, uint32_t data_size,
                       uint32_t max_lump_size, lump_t *lumps, uint64_t lump_count);
error_code stream_destroy(lump_stream_t *stream);
bool stream_has_lump_space(lump_stream_t *stream);
void stream_wait_for_lump_space(lump_stream_t *stream);
uint64_t lump_next(lump_stream_t *stream);
uint64_t lump_next_contiguous(lump_stream_t *stream);
void lump_rewind(lump_stream_t *stream, uint64_t index);
// Consumer side: lumps up to `index` are finished with; wakes the producer.
void stream_release_lumps(lump_stream_t *stream, uint64_t index);

inline lump_t *stream_lump(lump_stream_t *stream, uint64_t index) {
  return &stream->lumps[index % stream->lump_count];
}
inline uint32_t lump_byte_length(const lump_t *lump) { return (lump->end_bit + 7) / 8; }
