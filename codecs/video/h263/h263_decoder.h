#pragma once
// The records the H.263 decoder's parts share: the context at the start of
// its huge page, the per-picture state inside it, and the GOB and
// source-format records the parser fills.

#include <cstdint>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/rates.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_rtp.h"

enum : int {
  H263_MAX_GOBS = 25,
  H263_MAX_PAGES = 8,
  H263_MAX_WORKERS = 16,
  H263_TASK_RECORDS = 64,
  H263_MAX_OUTSTANDING = 7,
  // The largest picture the memory plan serves: 4CIF at 16:9.
  H263_LIMIT_WIDTH = 2048,
  H263_LIMIT_HEIGHT = 1152,
};

struct h263_gob_info_t {
  int32_t gn;
  int32_t header;
  int32_t gquant;
  int32_t gfid;
  int32_t spare;
};

struct h263_source_format_t {
  uint32_t source_format;
  uint32_t width;
  uint32_t height;
};

struct h263_decode_context_t;

struct h263_decode_frame_t {
  h263_decode_context_t *ctx;
  os_lock lock;
  int32_t completed_gobs;
  block_task *frame_end_task;
  int64_t timestamp;
  int32_t last_gn;
  int32_t tr;
  int32_t picture_type;  // 0 INTRA, 1 INTER
  int32_t source_format;
  int32_t rounding;
  image_t *current;
  image_t *reference;
  int32_t width, height;
  int32_t mb_columns, mb_rows, rows_per_gob, gobs;
  int32_t pquant;
  int32_t quant;
  h263_source_format_t *format;
  h263_source_format_t *format_saved;
  h263_mb_t *mbs;
  h263_gob_info_t gob[H263_MAX_GOBS];
};

struct h263_decode_context_t {
  image_pool_t pool;
  int32_t initialised;
  uint8_t *pages[H263_MAX_PAGES];
  h263_decode_frame_t frame;
  h263_source_format_t format;
  uint64_t lump_index;
  int32_t frame_in_progress;
  image_t *last_image;
  int32_t intra_needed;
  h263_mb_t *mbs;
  block_task_pool *tasks;
  int32_t async;
  int32_t external_pool;
  int32_t static_cpus;
  uint32_t priority;
  uint64_t group_id;
  qz_cpu_set cpus;
  int32_t workers_started;
  block_task_pool own_pool;
  block_task_thread workers[H263_MAX_WORKERS];
  alignas(16) uint8_t task_memory[H263_TASK_RECORDS * (sizeof(block_task) + 8)];
  int32_t max_width, max_height;
  int32_t max_outstanding;
  uint32_t max_rate_kbps;
  uint32_t packetisation;
  os_lock lock;
  uint64_t next_lump;
  uint64_t last_available;
  int32_t lump_in_flight;
  // Asynchronous hand-over between the lump task that ends a picture and
  // that picture's frame-end task: whichever finishes second clears the
  // in-flight mark and schedules, so the next lump never overlaps either.
  int32_t picture_dropped;
  int32_t frame_end_done;
  int32_t lump_waiting_frame_end;
  int32_t outstanding;
  int32_t destroying;
  error_code last_result;
  lump_stream_t *stream;
  video_decoded_image_callback image_callback;
  void *callback_user;
  h263_rtp_decode_t rtp;
  int32_t delivered_width, delivered_height;
  int32_t receiving;
  framerate rate;
  uint64_t total_frames;
  uint32_t intra_frames;
  uint32_t syntax_errors;
  uint32_t decode_errors;
  uint32_t dropped_frames;
  // Pictures, each with its pool entry, live behind the macroblocks.
  image_pool_entry_t *entries;
  int32_t picture_count;
  int32_t picture_bytes;
};

// The bounded MSB-first reader the parser uses: reads past the lump's end
// give zero bits and set the sticky overrun flag.
struct h263_bits_t {
  const uint8_t *data;
  uint32_t bytes;
  uint32_t end_bit;
  uint32_t pos;
  bool overrun;
};

void h263_bits_init(h263_bits_t *bits, const uint8_t *data, uint32_t start_bit, uint32_t end_bit);

inline uint32_t h263_bits_left(const h263_bits_t *b) {
  return b->pos >= b->end_bit ? 0 : b->end_bit - b->pos;
}

// At least 57 bits from bit `pos` on in the top of the result, zeros past
// the data.
inline uint64_t h263_bits_window(const h263_bits_t *b, uint32_t pos) {
  uint32_t at = pos >> 3;
  uint64_t w = 0;
  if (at + 8 <= b->bytes) {
    memcpy(&w, b->data + at, 8);
    w = __builtin_bswap64(w);
  } else {
    for (uint32_t i = 0; i < 8; i++) w = w << 8 | (at + i < b->bytes ? b->data[at + i] : 0);
  }
  return w << (pos & 7);
}

// The n (at most 32) bits from bit `pos` on, without moving the reader.
inline uint32_t h263_bits_peek_at(const h263_bits_t *b, uint32_t pos, uint32_t n) {
  return static_cast<uint32_t>(h263_bits_window(b, pos) >> (64 - n));
}

inline uint32_t h263_bits_peek(const h263_bits_t *b, uint32_t n) { return h263_bits_peek_at(b, b->pos, n); }

inline void h263_bits_skip(h263_bits_t *b, uint32_t n) {
  b->pos += n;
  if (b->pos > b->end_bit) b->overrun = true;
}

inline uint32_t h263_bits_read(h263_bits_t *b, uint32_t n) {
  uint32_t v = h263_bits_peek(b, n);
  h263_bits_skip(b, n);
  return v;
}

// The parser (bitstream layers): 0, 1 (decode failure) or 13 (syntax error).
error_code h263_decode_gob_layer(h263_decode_context_t *ctx, h263_bits_t *bits,
                                 h263_decode_frame_t *frame);

// Picture decoding and scheduling.
// A fresh picture state: no GOB seen yet, the context's records attached.
void h263_decode_frame_reset(h263_decode_context_t *ctx, h263_decode_frame_t *frame, int64_t timestamp);
error_code h263_decode_schedule(h263_decode_context_t *ctx);
// Back to the state of a fresh init, with no picture left of the stream before.
void h263_decode_forget_stream(h263_decode_context_t *ctx);
error_code h263_decode_lump_task(void *context, int arg);
error_code h263_decode_lump(h263_decode_context_t *ctx, lump_t *lump, int64_t timestamp,
                            uint64_t sequence);
void h263_decode_conceal_gob(h263_decode_context_t *ctx, h263_decode_frame_t *frame, int gn);
void h263_predict_mv(h263_mb_t *mb, int columns, int top_of_gob, const h263_mb_t *mbs,
                     int *px, int *py);
error_code h263_decode_transforms_task(void *frame, int gn);
error_code h263_decode_frame_end_task(void *frame, int arg);

// Context memory and threads (codec interface).
error_code h263_decode_create_context(h263_decode_context_t **out);
error_code h263_decode_init_context(h263_decode_context_t *ctx);
void h263_decode_destroy_context(h263_decode_context_t *ctx);

// The depacketisation rule of codec 5.
error_code h263_rtp_to_lumps(video_codec_t *codec, lump_stream_t *stream, const rtp_packet_t *packet,
                             uint64_t *last_complete);
