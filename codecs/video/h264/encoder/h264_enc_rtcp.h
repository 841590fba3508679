#pragma once
// The encoder's side of RTCP feedback: rtcp_received only queues a copy
// (it may come from any thread); the next frame's prologue parses the queue
// and turns PLI, FIR and receiver-report loss into IDR requests, and the
// private ACK/NACK and loss reports into QZV sender input. Also the
// 30-second statistics line and the "debug_stats" text.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/error.h"
#include "base/rtcp/rtcp.h"

struct h264_encoder_ctx_t;

constexpr int H264_ENC_RTCP_QUEUE_SIZE = 32;
constexpr size_t H264_ENC_RTCP_MAX_PACKET = 256;

struct h264_enc_rtcp_entry_t {
  uint32_t length;
  uint8_t bytes[H264_ENC_RTCP_MAX_PACKET];
};

// Held in the encoder context; the queue is guarded by its config_lock.
struct h264_enc_feedback_t {
  // A ring: `count` entries ending before `next`, oldest first.
  h264_enc_rtcp_entry_t queue[H264_ENC_RTCP_QUEUE_SIZE];
  int32_t next;
  int32_t count;
  // Parsed here rather than on the stack: the record is large.
  rtcp_parse_state_t parse;

  // The first report block of the last receiver report, and the changes
  // between the last two (0 when the counters fell: a new sender or a reset).
  bool rr_seen;
  uint32_t rr_highest_sequence;
  int32_t rr_cumulative_lost;
  int64_t rr_packets;
  int64_t rr_lost;
  int64_t rr_time;  // frame time at which it was handled

  debug_ratelimit overflow_limit;
  debug_ratelimit parse_limit;
  debug_ratelimit fir_limit;
  debug_ratelimit psfb_limit;
  debug_ratelimit ack_limit;
  debug_ratelimit qzv_rr_limit;
};

void h264_encoder_feedback_init(h264_encoder_ctx_t *ctx);
// 4 above 256 bytes; otherwise the copy is queued (the oldest dropped when
// the queue is full).
error_code h264_encoder_rtcp_queue(h264_encoder_ctx_t *ctx, const uint8_t *packet, size_t length);
// Drains the queue, oldest first; called at the start of every prologue.
void h264_encoder_process_rtcp(h264_encoder_ctx_t *ctx);

// After every kept frame: counts it, and logs and restarts the statistics
// once more than 30 seconds have passed since the last report.
void h264_encoder_stats_update(h264_encoder_ctx_t *ctx);
// The "debug_stats" text; 4 when `size` is below 2000.
error_code h264_encoder_debug_stats(h264_encoder_ctx_t *ctx, char *out, size_t size);
