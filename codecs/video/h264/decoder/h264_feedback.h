#pragma once
// What the receiving decoder tells the sender after each NAL unit: picture
// loss indications (plain H.264) or, in QZV mode, an ACK or NACK per
// completed picture and periodic loss reports, as one RTCP compound.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"
#include "base/rtcp/rtcp.h"
#include "codecs/video/h264/rtp/qzv_loss_stats.h"

struct h264_decode_context_t;
struct h264_picture_report_t;
struct h264_rtp_decoder_t;

// The QZV acknowledgement state beyond the completed-picture report.
struct qzv_ack_state_t {
  bool ack_pending;
  uint16_t last_acked;
  int64_t last_nack_us;
  int64_t frames_at_last_report;
};

// Held in the decode context. The lock covers the whole feedback step
// (state, buffer and callback): the depacketiser's error hook runs on the
// packet thread while block-task parsing builds feedback too.
struct h264_feedback_t {
  os_lock lock;
  qzv_ack_state_t qzv;
  // The depacketiser in use (the QZV one's embedded H.264 depacketiser in
  // QZV mode), for the media SSRC; none gives 0.
  const h264_rtp_decoder_t *rtp;
  qzv_loss_stats_t *loss_stats;
};

// The input of one feedback call.
struct h264_feedback_record_t {
  error_code status;  // 0 or 16
  bool intra_requested;
  bool idr_seen;
  int64_t *last_pli_us;
  uint32_t sender_ssrc;
  uint32_t media_ssrc;
  // QZV only.
  h264_picture_report_t *report;  // NACK sequence and the completed picture
  qzv_ack_state_t *qzv;
  qzv_loss_stats_t *loss_stats;  // none: no loss reports
  int64_t frame_counter;
};

// The largest compound written is 12 + 8 + 8 + 16 bytes.
constexpr int H264_FEEDBACK_BUFFER_BYTES = 256;
constexpr int64_t H264_PLI_INTERVAL_US = 2000000;
constexpr int64_t QZV_NACK_INTERVAL_US = 15000;
constexpr int64_t QZV_LOSS_REPORT_FRAMES = 5;

void h264_feedback_init(h264_feedback_t *feedback);
void h264_feedback_deinit(h264_feedback_t *feedback);

error_code h264_decoder_post_frame_rtcp(h264_feedback_record_t *record, rtcp_builder_t *compound);
error_code qzv_decoder_post_frame_rtcp(h264_feedback_record_t *record, rtcp_builder_t *compound);

// The feedback step after a NAL unit (or a depacketiser error, with 16):
// builds the compound, hands it to the RTCP callback, clears the previous
// picture's error mark and returns the builder's result.
error_code h264_decoder_do_rtcp_callback(h264_decode_context_t *ctx, error_code status);
// The end-of-picture step's share, under the same lock: the previous
// picture's error mark and, in QZV mode, the completed-picture report.
// A clean IDR picture also marks an IDR received and no intra picture needed.
void h264_feedback_picture_ended(h264_decode_context_t *ctx, bool bad, bool idr, uint16_t rtp_sequence);
// The depacketiser error hook's share: in QZV mode the packet's sequence
// number becomes the next NACK's, in the same locked step as the feedback.
error_code h264_decoder_feedback_rtp_error(h264_decode_context_t *ctx, uint16_t sequence);
// The two flags the feedback step reads change under its lock: the packet
// thread's error hook reads them while the parser (or an SSRC change) sets them.
void h264_feedback_set_idr_received(h264_decode_context_t *ctx, bool received);
void h264_feedback_set_intra_needed(h264_decode_context_t *ctx, bool needed);
// Reads for the parser of the two words the packet thread may write (an
// SSRC change clears the IDR mark; the error hook's step clears the
// previous picture's error mark).
bool h264_feedback_idr_received(h264_decode_context_t *ctx);
bool h264_feedback_pending(h264_decode_context_t *ctx);
// A scalable layer switch: stores the next layer's IDR mark and returns the
// one it replaces, in one locked step.
bool h264_feedback_exchange_idr_received(h264_decode_context_t *ctx, bool received);
