#include "base/tunnel/ptunnel_reassembly.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/qzc/os/alloc.h"
#include "base/qzc/time/qz_time.h"

namespace {

constexpr int32_t kCapacity = PTUNNEL_REASSEMBLY_BUFFER_SIZE;
constexpr size_t kStartBytes = 28;  // the most the start test reads
constexpr size_t kScanMin = 9;      // a scan tries positions with this many bytes left

struct buffer {
  uint32_t seq;
  qz_time time;
  int32_t size;
  int32_t packet_size;  // -1: a tail, bytes without a known record start
  bool in_use;
  uint8_t data[PTUNNEL_REASSEMBLY_BUFFER_SIZE];

  uint32_t end() const { return seq + (uint32_t)size; }
  bool complete() const { return packet_size > 0 && size == packet_size; }
};

// The bytes of a tail followed by the segment's unread bytes, read as one.
struct run {
  const uint8_t *a;
  size_t a_size;
  const uint8_t *b;
  size_t b_size;

  size_t size() const { return a_size + b_size; }
  void copy(size_t from, size_t count, uint8_t *out) const {
    for (size_t i = 0; i < count; i++, from++) out[i] = from < a_size ? a[from] : b[from - a_size];
  }
  int32_t start_at(size_t k) const {
    uint8_t head[kStartBytes];
    size_t avail = size() - k;
    copy(k, std::min(avail, kStartBytes), head);
    return ptunnel_reassembly_record_size(head, avail);
  }
  // First record start at a position with at least kScanMin bytes left.
  bool scan(size_t *at, int32_t *length) const {
    for (size_t k = 0; k + kScanMin <= size(); k++) {
      int32_t l = start_at(k);
      if (l > 0) {
        *at = k;
        *length = l;
        return true;
      }
    }
    return false;
  }
};

}  // namespace

struct ptunnel_reassembly {
  debug_output *log_ctx;
  buffer pool[PTUNNEL_REASSEMBLY_BUFFERS];
  int order[PTUNNEL_REASSEMBLY_BUFFERS];  // in use, oldest first
  int count;
  qz_time now;  // read once per segment: its parts all arrive together
  uint8_t scratch[2 * PTUNNEL_REASSEMBLY_BUFFER_SIZE];
};

#define RLOG(ctx, level, ...) QZ_LOG_TO((ctx)->log_ctx, DEBUG_PTUNNEL, level, __VA_ARGS__)

int32_t ptunnel_reassembly_record_size(const uint8_t *d, size_t available) {
  if (available < 8 || d[0] != 0x17 || d[1] != 0x03 || d[2] != 0x01) return -1;
  int32_t length = d[3] << 8 | d[4];
  if (length > PTUNNEL_RECORD_MAX) return -1;
  unsigned fragments = d[5], part = d[7];
  if (fragments > 3 || (fragments ? part >= fragments : part != 0)) return -1;
  if (part == 0 && (available < kStartBytes || (d[8] >> 4) != 4 || (d[8] & 0x0F) < 5)) return -1;
  if (fragments == 0 && (d[10] << 8 | d[11]) != length - 3) return -1;
  return length + 5;
}

namespace {

void release(ptunnel_reassembly *ctx, buffer *b) {
  int index = (int)(b - ctx->pool);
  int *end = ctx->order + ctx->count;
  int *at = std::find(ctx->order, end, index);
  if (at == end) return;
  std::move(at + 1, end, at);
  ctx->count--;
  b->in_use = false;
}

// A free buffer, else the oldest in use that is not one of those being
// worked on; it goes to the end of the list, empty.
buffer *take(ptunnel_reassembly *ctx, uint32_t seq, const buffer *keep1 = nullptr, const buffer *keep2 = nullptr) {
  buffer *b = nullptr;
  for (auto &candidate : ctx->pool)
    if (!candidate.in_use) {
      b = &candidate;
      break;
    }
  if (!b) {
    for (int i = 0; i < ctx->count && !b; i++) {
      buffer *old = &ctx->pool[ctx->order[i]];
      if (old != keep1 && old != keep2) b = old;
    }
    RLOG(ctx, DEBUG_LEVEL_DEBUG, "Reassembly buffers exhausted, dropping %i bytes (seq=%u)", b->size, b->seq);
    release(ctx, b);
  }
  b->in_use = true;
  b->seq = seq;
  b->time = ctx->now;
  b->size = 0;
  b->packet_size = -1;
  ctx->order[ctx->count++] = (int)(b - ctx->pool);
  return b;
}

buffer *starting_at(ptunnel_reassembly *ctx, uint32_t seq, const buffer *not_this = nullptr) {
  for (int i = 0; i < ctx->count; i++) {
    buffer *b = &ctx->pool[ctx->order[i]];
    if (b != not_this && b->seq == seq && b->size > 0) return b;
  }
  return nullptr;
}

// A repeated segment can leave a tail beside a record in progress that ends
// at the same place: the record is what the next bytes continue.
buffer *ending_at(ptunnel_reassembly *ctx, uint32_t seq) {
  buffer *tail = nullptr;
  for (int i = 0; i < ctx->count; i++) {
    buffer *b = &ctx->pool[ctx->order[i]];
    if (b->end() != seq || b->complete()) continue;
    if (b->packet_size > 0) return b;
    if (!tail) tail = b;
  }
  return tail;
}

void expire(ptunnel_reassembly *ctx) {
  ctx->now = time_internal_clock();
  while (ctx->count && ctx->now - ctx->pool[ctx->order[0]].time >= qz_dur_from_secs(2))
    release(ctx, &ctx->pool[ctx->order[0]]);
}

// Drops a tail's oldest bytes so that `incoming` more fit.
void make_room(buffer *tail, size_t incoming) {
  size_t total = (size_t)tail->size + incoming;
  if (total <= (size_t)kCapacity) return;
  size_t drop = std::min(total - (size_t)kCapacity, (size_t)tail->size);
  memmove(tail->data, tail->data + drop, (size_t)tail->size - drop);
  tail->size -= (int32_t)drop;
  tail->seq += (uint32_t)drop;
}

// Appends bytes to a tail, keeping the newest kCapacity of them.
void append_tail(buffer *tail, const uint8_t *data, size_t n) {
  if (n > (size_t)kCapacity) {
    tail->seq += (uint32_t)(tail->size + (int32_t)(n - kCapacity));
    tail->size = 0;
    data += n - kCapacity;
    n = kCapacity;
  }
  make_room(tail, n);
  memcpy(tail->data + tail->size, data, n);
  tail->size += (int32_t)n;
}

// Bytes of a record after its end become a tail that starts right after it.
void split_after_record(ptunnel_reassembly *ctx, buffer *record) {
  int32_t extra = record->size - record->packet_size;
  if (extra <= 0) return;
  buffer *rest = take(ctx, record->seq + (uint32_t)record->packet_size, record);
  memcpy(rest->data, record->data + record->packet_size, (size_t)extra);
  rest->size = extra;
  record->size = record->packet_size;
}

// A record in progress takes the bytes of a tail that follows it.
void join_record(ptunnel_reassembly *ctx, buffer *record) {
  buffer *next = starting_at(ctx, record->end(), record);
  if (!next || next->packet_size > 0) return;
  int32_t take_n = std::min(record->packet_size - record->size, next->size);
  memcpy(record->data + record->size, next->data, (size_t)take_n);
  record->size += take_n;
  memmove(next->data, next->data + take_n, (size_t)(next->size - take_n));
  next->size -= take_n;
  next->seq += (uint32_t)take_n;
  if (next->size == 0) release(ctx, next);
}

// A tail takes the tail that follows it and is searched again for a start.
void join_tail(ptunnel_reassembly *ctx, buffer *tail) {
  buffer *next = starting_at(ctx, tail->end(), tail);
  if (!next || next->packet_size > 0) return;
  if (tail->size + next->size > kCapacity)
    RLOG(ctx, DEBUG_LEVEL_WARNING, "Corrupt byte stream, dropping %i bytes (b->size=%i, iter_size=%i)",
         tail->size + next->size - kCapacity, tail->size, next->size);
  append_tail(tail, next->data, (size_t)next->size);
  release(ctx, next);
  run r{tail->data, (size_t)tail->size, nullptr, 0};
  size_t j;
  int32_t length;
  if (!r.scan(&j, &length)) return;
  buffer *record = tail;
  if (j > 0) {
    // The record gets a buffer that starts with it; the tail keeps what precedes it.
    record = take(ctx, tail->seq + (uint32_t)j, tail);
    record->size = tail->size - (int32_t)j;
    memcpy(record->data, tail->data + j, (size_t)record->size);
    tail->size = (int32_t)j;
  }
  record->packet_size = length;
  split_after_record(ctx, record);
}

}  // namespace

ptunnel_reassembly *ptunnel_reassembly_create() {
  void *memory = small_alloc(sizeof(ptunnel_reassembly));
  if (!memory) return nullptr;
  memset(memory, 0, sizeof(ptunnel_reassembly));
  return static_cast<ptunnel_reassembly *>(memory);
}

void ptunnel_reassembly_reset(ptunnel_reassembly *ctx, debug_output *log_ctx) {
  if (!ctx) return;
  ctx->log_ctx = log_ctx;
  for (auto &b : ctx->pool) b.in_use = false;
  ctx->count = 0;
}

void ptunnel_reassembly_destroy(ptunnel_reassembly *ctx) { small_free(ctx); }

int ptunnel_reassembly_buffers_in_use(const ptunnel_reassembly *ctx) { return ctx ? ctx->count : 0; }

bool ptunnel_reassembly_handle_byte_stream(ptunnel_reassembly *ctx, const ptunnel_packet *segment, int32_t *offset,
                                           uint32_t seq, int32_t *record_size) {
  if (ctx) expire(ctx);
  if (!segment->data || *offset < 0 || *offset > segment->size) return false;
  const uint8_t *at = segment->data + *offset;
  size_t n = (size_t)(segment->size - *offset);
  int32_t whole = ptunnel_reassembly_record_size(at, n);
  if (whole > 0 && (size_t)whole <= n) {
    *record_size = whole;
    return true;
  }
  if (!ctx) {
    QZ_WARN(DEBUG_PTUNNEL, "Start of packet is not a tunnelled packet and reassembly is disabled");
    *offset = segment->size;
    return false;
  }
  if (n == 0) return false;

  buffer *b = ending_at(ctx, seq);
  if (b && b->packet_size > 0) {
    size_t need = (size_t)(b->packet_size - b->size);
    size_t take_n = std::min(need, n);
    memcpy(b->data + b->size, at, take_n);
    b->size += (int32_t)take_n;
    *offset += (int32_t)take_n;
    if (!b->complete()) join_record(ctx, b);
    return false;
  }

  run r{b ? b->data : nullptr, b ? (size_t)b->size : 0, at, n};
  size_t k;
  int32_t length;
  if (!r.scan(&k, &length)) {
    // No start: every byte waits in a tail for the pieces around it.
    if (!b) b = take(ctx, seq);
    if ((size_t)b->size + n > (size_t)kCapacity)
      RLOG(ctx, DEBUG_LEVEL_WARNING, "Corrupt byte stream, dropping %zi bytes (b=%p, b->size=%i, received=%i)",
           (ssize_t)((size_t)b->size + n - kCapacity), (void *)b, b->size, (int)n);
    append_tail(b, at, n);
    *offset = segment->size;
    join_tail(ctx, b);
    return false;
  }

  // The record's first bytes: from the tail when it starts there, then the segment's.
  size_t tail_n = r.a_size;
  uint32_t record_seq;
  size_t prefix_from_tail = 0, segment_from;
  if (k < tail_n) {
    record_seq = b->seq + (uint32_t)k;
    prefix_from_tail = tail_n - k;
    segment_from = 0;
  } else {
    segment_from = k - tail_n;
    record_seq = seq + (uint32_t)segment_from;
    if (segment_from > 0) {
      if (b) {
        if (b->size + (int32_t)segment_from > kCapacity)
          RLOG(ctx, DEBUG_LEVEL_WARNING, "Corrupt byte stream, dropping %zi bytes (b->size=%i, from_packet=%i)",
               (ssize_t)((size_t)b->size + segment_from - kCapacity), b->size, (int)segment_from);
        append_tail(b, at, segment_from);
      } else {
        if (segment_from > (size_t)kCapacity)
          RLOG(ctx, DEBUG_LEVEL_WARNING, "Corrupt byte stream, dropping %i bytes (pos=%i)",
               (int)(segment_from - kCapacity), (int)segment_from);
        buffer *t = take(ctx, seq);
        append_tail(t, at, segment_from);
      }
    }
  }
  size_t prefix = prefix_from_tail + (n - segment_from);
  uint8_t *scratch = ctx->scratch;
  size_t used = std::min(prefix, (size_t)length);
  // Bytes of the record held so far, gathered without touching the segment.
  r.copy(k, used, scratch);
  if (b && k < tail_n) b->size = (int32_t)k;  // the tail keeps only what precedes the start
  size_t from_segment = used > prefix_from_tail ? used - prefix_from_tail : 0;
  *offset += (int32_t)(segment_from + from_segment);

  buffer *follower = starting_at(ctx, seq + (uint32_t)n);
  buffer *record;
  if (follower && prefix < (size_t)length && follower != b) {
    // The buffer after the segment continues this record: it takes the front.
    size_t joined = prefix + (size_t)follower->size;
    memcpy(scratch + prefix, follower->data, (size_t)follower->size);
    record = follower;
    size_t keep = std::min(joined, (size_t)length);
    memcpy(record->data, scratch, keep);
    record->seq = record_seq;
    record->size = (int32_t)keep;
    record->packet_size = length;
    if (joined > keep) {
      buffer *rest = take(ctx, record_seq + (uint32_t)length, record, b);
      rest->size = (int32_t)std::min(joined - keep, (size_t)kCapacity);
      memcpy(rest->data, scratch + keep, (size_t)rest->size);
    }
  } else {
    record = take(ctx, record_seq, b);
    memcpy(record->data, scratch, used);
    record->size = (int32_t)used;
    record->packet_size = length;
  }
  if (b && b->size == 0) release(ctx, b);
  // Tail bytes after a record that lay wholly in the tail stay a tail.
  if (prefix_from_tail > used) {
    buffer *rest = take(ctx, record_seq + (uint32_t)length, record);
    rest->size = (int32_t)(prefix_from_tail - used);
    r.copy(k + used, (size_t)rest->size, rest->data);
  }
  return false;
}

bool ptunnel_reassembly_have_packet(ptunnel_reassembly *ctx, int32_t *size) {
  if (!ctx) return false;
  for (int i = 0; i < ctx->count; i++) {
    const buffer &b = ctx->pool[ctx->order[i]];
    if (b.complete()) {
      *size = b.size;
      return true;
    }
  }
  return false;
}

void ptunnel_reassembly_fetch_packet(ptunnel_reassembly *ctx, ptunnel_packet *packet, uint32_t *seq) {
  if (!ctx) return;
  for (int i = 0; i < ctx->count; i++) {
    buffer *b = &ctx->pool[ctx->order[i]];
    if (!b->complete()) continue;
    *seq = b->seq;
    if (!packet || !packet->data) {
      RLOG(ctx, DEBUG_LEVEL_WARNING, "Dropping %u bytes", (unsigned)b->size);
    } else {
      QZ_ASSERT(packet->size >= b->size, "pkt->size >= iter->size: pkt->size=%i, iter->size=%i", packet->size,
                b->size);
      memcpy(packet->data, b->data, (size_t)b->size);
      packet->size = b->size;
    }
    release(ctx, b);
    return;
  }
}
