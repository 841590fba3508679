#pragma once
// The H.263 encoder's records: the context at the start of its huge page,
// the rate-control and pipeline state inside it, and the per-picture state
// its GOB tasks share.

#include <cstdint>

#include "base/image/image_pool.h"
#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/rates.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_rtp.h"
#include "codecs/video/h263/h263_write.h"
#include "codecs/video/motion_search/motion_search.h"

enum : int {
  H263_ENCODE_SIZES = 16,
  H263_ENCODE_PICTURES = 3,
  H263_GOB_BYTES = 16384,
  // A GOB that has written this many bits codes no further macroblock.
  H263_GOB_LIMIT_BITS = 118785,
  H263_REFRESH_PERIOD = 132,
};

// The gap between two pictures after which rate control starts afresh.
constexpr int64_t H263_RC_GAP_SECONDS = 1;

struct h263_encode_size_t {
  int32_t width, height;
  uint32_t frame_rate;
  uint32_t min_bit_rate;  // bit/s
  int32_t source_format;
};

struct h263_encode_t;

typedef void (*h263_reconstructed_callback)(image_t *picture, void *user);

struct h263_encode_gob_t {
  bitstream_t writer;
  int32_t bytes;
  int32_t overflowed;
  alignas(16) uint8_t buffer[H263_GOB_BYTES];
};

struct h263_encode_frame_t {
  h263_encode_t *ctx;
  os_lock lock;
  int32_t finished_gobs;
  block_task *frame_end_task;
  int64_t timestamp;
  int32_t picture_type;  // 0 intra, 1 inter
  image_t *input;        // the caller's picture, until it is released
  image_t *source;       // what is coded: the input or a pool picture
  image_t *reference;
  image_t *reconstruction;
  int32_t forced_column;
  int32_t width, height;
  int32_t source_format;
  int32_t mb_columns, mb_rows, rows_per_gob, gobs;
  int32_t pquant, gquant;
  int32_t overflow;  // a GOB stopped early
  h263_mb_t *mbs;
  h263_write_picture_t header;
  h263_encode_gob_t gob[H263_MAX_GOBS];
};

struct h263_rate_control_t {
  int64_t last;    // bits of the last coded picture
  int32_t quant;
  int64_t bit_bucket;
  int64_t time_bucket;
  int64_t last_time;
  int32_t end_drops;
};

struct h263_encode_t {
  uint8_t *pages[H263_MAX_PAGES];
  int32_t configured;
  int32_t initialised;
  // Settings.
  uint32_t packetisation_setting;
  int32_t fixed_qp;
  int32_t qp;
  int32_t fixed_size;
  int32_t motion_search_type;
  int32_t half_pel;
  int32_t rate_kbps_setting;
  int32_t low_motion;
  uint32_t priority;
  uint64_t group_id;
  h263_reconstructed_callback reconstructed_callback;
  uint32_t max_bitrate;  // bit/s, 0 when not configured
  uint32_t payload_type;
  uint32_t rtcp_pli;
  uint32_t ts_tradeoff;
  int32_t max_width, max_height;
  h263_encode_size_t sizes[H263_ENCODE_SIZES];
  int32_t size_count;
  // Chosen format.
  int32_t source_format;
  int32_t width, height;
  uint32_t frame_rate;
  int64_t rate_kbps;
  int32_t plus;
  uint32_t packetisation;
  h263_encode_size_t usable[H263_ENCODE_SIZES];
  int32_t usable_count;
  // Output.
  lump_stream_t *stream;
  video_lump_ready_callback lump_ready;
  void *user;
  h263_rtp_encode_t rtp;
  // Input.
  image_t *attached;
  int64_t attached_timestamp;
  // Threads.
  block_task_pool *tasks;
  int32_t external_pool;
  int32_t static_cpus;
  int32_t async;
  qz_cpu_set cpus;
  int32_t workers_started;
  block_task_pool own_pool;
  block_task_thread workers[H263_MAX_WORKERS];
  alignas(16) uint8_t task_memory[H263_TASK_RECORDS * (sizeof(block_task) + 8)];
  os_lock pipeline_lock;
  int32_t running;
  int32_t pending;
  int32_t destroying;
  image_t *current;
  int64_t current_timestamp;
  image_t *queued;
  int64_t queued_timestamp;
  // Coding state.
  h263_rate_control_t rc;
  int32_t intra_requested;
  image_t *reference;
  uint32_t refresh_counter;
  image_pool_t pool;
  image_pool_entry_t *entries;
  int32_t picture_bytes;
  h263_mb_t *mbs;
  motion_search_t search;
  h263_encode_frame_t frame;
  // Statistics.
  int32_t last_width, last_height, last_quant;
  framerate rate;
  uint64_t total_frames;
  uint64_t intra_frames;
  uint64_t dropped_frames;
};

// Context and format (context memory and threads).
error_code h263_encode_create_context(h263_encode_t **out);
error_code h263_encode_configure_context(h263_encode_t *ctx);
error_code h263_encode_init_context(h263_encode_t *ctx);
void h263_encode_destroy_context(h263_encode_t *ctx);
int32_t h263_encode_source_format(int32_t width, int32_t height);

// The picture pipeline.
error_code h263_encode_issue_image(h263_encode_t *ctx);
error_code h263_encode_image(h263_encode_t *ctx);
error_code h263_encode_gob(void *frame, int gob);
error_code h263_encode_frame_end(void *frame, int arg);
void h263_encode_inter_mb(h263_encode_frame_t *frame, h263_mb_t *mb);
int32_t h263_encode_vector_cost(const motion_search_t *search, const motion_search_request_t *request, int32_t vx,
                                int32_t vy);

// Rate control: the picture's quantiser, or false when it is dropped.
void h263_rate_control_reset(h263_rate_control_t *rc, int64_t now);
bool h263_rate_control_start(h263_rate_control_t *rc, int64_t rate_kbps, uint32_t fps, int64_t timestamp,
                             int32_t *quant);
// False when an inter picture of `bits` does not fit the bucket.
bool h263_rate_control_end(h263_rate_control_t *rc, int64_t bits, int32_t pquant, bool inter);
