// Lump stream space rules. Positions are 8-byte aligned and a lump is never
// split across the end of the data ring.

#include "codecs/video/generic/util/lump_stream.h"

#include <cstddef>

#include "base/qzc/debug/debug.h"

namespace {

uint8_t *align8(uint8_t *p) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t{7});
}

// Oldest data still in use, and where the newest lump's data ends.
uint8_t *in_use_start(lump_stream_t *s) { return stream_lump(s, s->lump_start)->data; }
uint8_t *in_use_end(lump_stream_t *s) {
  lump_t *last = stream_lump(s, s->lump_end);
  return align8(last->data + lump_byte_length(last));
}

// Where a lump of max_lump_size may start, or null when the data ring has no
// room for it. Called with the lock held.
uint8_t *next_position(lump_stream_t *s) {
  uint8_t *start = in_use_start(s);
  uint8_t *end = in_use_end(s);
  uint8_t *pos = end;
  if (static_cast<uint32_t>(end - s->data) > s->data_size - s->max_lump_size) pos = align8(s->data);
  // The aligned ring start can leave less than a whole lump before the end.
  if (pos + s->max_lump_size > s->data + s->data_size) return nullptr;
  // Everything consumed: the whole ring is free.
  if (s->lump_start == s->lump_end) return pos;
  // With lumps in flight, meeting ends mean a full ring, not an empty one.
  if (start == end) return nullptr;
  if (start < end) return (pos >= end || pos + s->max_lump_size <= start) ? pos : nullptr;
  return (pos >= end && pos + s->max_lump_size <= start) ? pos : nullptr;
}

bool has_space_locked(lump_stream_t *s) {
  if (s->lump_start == s->lump_end) return true;
  int64_t free_slots = static_cast<int64_t>(s->lump_start + s->lump_count - s->lump_end - 1);
  return free_slots >= LUMP_STREAM_MIN_FREE_SLOTS && next_position(s) != nullptr;
}

uint64_t open_lump(lump_stream_t *s, uint8_t *d) {
  lump_t *lump = stream_lump(s, s->lump_end + 1);
  lump->data = d;
  lump->start_bit = 0;
  lump->end_bit = 0;
  lump->timestamp = 0;
  lump->rtp_seq_range = 0;
  lump->flags = 0;
  return ++s->lump_end;
}

void check_slot(lump_stream_t *stream) {
  uint64_t next_lump = (stream->lump_end + 1) % stream->lump_count;
  uint64_t start_lump = stream->lump_start % stream->lump_count;
  QZ_ASSERT(next_lump != start_lump,
            "Lump ring overflowed: forgot to call stream_wait_for_lump_space()?");
}

}  // namespace

error_code stream_init(lump_stream_t *stream, uint8_t *data, uint32_t data_size,
                       uint32_t max_lump_size, lump_t *lumps, uint64_t lump_count) {
  QZ_ASSERT(stream);
  QZ_ASSERT(data);
  QZ_ASSERT(lumps);
  QZ_ASSERT(max_lump_size < data_size);
  stream->lumps = lumps;
  stream->lump_count = lump_count;
  stream->data = data;
  stream->data_size = data_size;
  stream->max_lump_size = max_lump_size;
  stream->lump_start = 0;
  stream->lump_end = 0;
  lumps[0] = lump_t{};
  lumps[0].data = data;
  return os_cond_init(&stream->cond);
}

error_code stream_destroy(lump_stream_t *stream) { return os_cond_destroy(&stream->cond); }

bool stream_has_lump_space(lump_stream_t *stream) {
  os_cond_obtain(&stream->cond);
  bool space = has_space_locked(stream);
  os_cond_release(&stream->cond);
  return space;
}

void stream_wait_for_lump_space(lump_stream_t *stream) {
  os_cond_obtain(&stream->cond);
  while (!has_space_locked(stream)) os_cond_wait(&stream->cond);
  os_cond_release(&stream->cond);
}

uint64_t lump_next(lump_stream_t *stream) {
  os_cond_obtain(&stream->cond);
  check_slot(stream);
  uint8_t *d = next_position(stream);
  QZ_ASSERT(d != NULL, "Lump data ring overflowed: forgot to call stream_wait_for_lump_space()?");
  uint64_t index = open_lump(stream, d);
  os_cond_release(&stream->cond);
  return index;
}

uint64_t lump_next_contiguous(lump_stream_t *stream) {
  os_cond_obtain(&stream->cond);
  check_slot(stream);
  uint8_t *start = in_use_start(stream);
  uint8_t *d = in_use_end(stream);
  const bool all_consumed = stream->lump_start == stream->lump_end;
  if (!(all_consumed || start < d || d + stream->max_lump_size <= start)) d = nullptr;
  QZ_ASSERT(d != NULL, "Lump data ring overflowed: forgot to call stream_wait_for_lump_space()?");
  uint64_t index = open_lump(stream, d);
  os_cond_release(&stream->cond);
  return index;
}

void lump_rewind(lump_stream_t *stream, uint64_t index) {
  os_cond_obtain(&stream->cond);
  QZ_ASSERT(index >= stream->lump_start,
            "invalid lump_rewind, index %lliless than stream->lump_start (%lli)",
            static_cast<long long>(index), static_cast<long long>(stream->lump_start));
  stream->lump_end = index;
  os_cond_release(&stream->cond);
}

void stream_release_lumps(lump_stream_t *stream, uint64_t index) {
  os_cond_obtain(&stream->cond);
  stream->lump_start = index;
  os_cond_signal(&stream->cond);
  os_cond_release(&stream->cond);
}
