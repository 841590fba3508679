// Received RTCP: queued by whichever thread receives it, acted on at the
// next frame boundary so that an IDR request, a loss report or a QZV ACK
// never changes a frame in coding.

#include "codecs/video/h264/encoder/h264_enc_rtcp.h"

#include <cstring>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"

namespace {

constexpr int kQueue = H264_ENC_RTCP_QUEUE_SIZE;

long long ms_between(int64_t later, int64_t earlier) { return static_cast<long long>(qz_dur_to_ms(later - earlier)); }

void handle_receiver_report(h264_encoder_ctx_t *ctx, const rtcp_report_block_t &block) {
  h264_enc_feedback_t &fb = ctx->feedback;
  const int64_t now = ctx->timestamp;
  const bool changed = fb.rr_seen && block.cumulative_lost != fb.rr_cumulative_lost;
  if (changed && !ctx->qzv_ready) {
    // One IDR per change seen since the previous report: an IDR already
    // sent after that report answers this loss too.
    const long long ago = ms_between(now, ctx->last_idr_time);
    if (!ctx->idr_sent || ctx->last_idr_time < fb.rr_time) {
      QZ_WARN(DEBUG_VIDEO, "Sending I-Frame due to: RTCP receiver report loss (now %d), last I-frame was %d ms ago.",
              static_cast<int>(block.cumulative_lost), static_cast<int>(ago));
      ctx->request_intra_frame = true;
    } else {
      QZ_DEBUG(DEBUG_VIDEO,
               "Not sending I-Frame due to RTCP RR loss (now %d), because last I-frame was only %d ms ago.",
               static_cast<int>(block.cumulative_lost), static_cast<int>(ago));
    }
  }
  fb.rr_packets = fb.rr_lost = 0;
  // Counters that fall belong to another sender or a reset receiver: no
  // change is known, rather than a negative one.
  if (fb.rr_seen && block.extended_highest_sequence >= fb.rr_highest_sequence &&
      block.cumulative_lost >= fb.rr_cumulative_lost) {
    fb.rr_packets = int64_t{block.extended_highest_sequence} - fb.rr_highest_sequence;
    fb.rr_lost = int64_t{block.cumulative_lost} - fb.rr_cumulative_lost;
  }
  fb.rr_seen = true;
  fb.rr_highest_sequence = block.extended_highest_sequence;
  fb.rr_cumulative_lost = block.cumulative_lost;
  fb.rr_time = now;
}

void handle_packet(h264_encoder_ctx_t *ctx, const rtcp_parse_state_t &p, bool pli_capable) {
  h264_enc_feedback_t &fb = ctx->feedback;
  switch (p.type) {
    case RTCP_TYPE_FIR:
      QZ_LOG_RATELIMIT(&fb.fir_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, "Deprecated packet type RTCP FIR received.");
      ctx->request_intra_frame = true;
      break;
    case RTCP_TYPE_RR:
      if (p.body.rr.report_count >= 1) handle_receiver_report(ctx, p.body.rr.report_blocks[0]);
      break;
    case RTCP_TYPE_PSFB:
      if (!pli_capable)
        QZ_LOG_RATELIMIT(&fb.psfb_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                         "Got an RTCP PSFB packet, when support for such was not negotiated.");
      if (p.body.psfb.format == RTCP_PSFB_PLI || p.body.psfb.format == 4) {
        QZ_INFO(DEBUG_VIDEO, "Sending IFrame because: RTCP picture loss indication");
        ctx->request_intra_frame = true;
        ctx->pli_received = true;
      }
      break;
    case RTCP_TYPE_QUORVANE:
      if (ctx->qzv_ready) {
        const qzv_feedback_t feedback{p.body.quorvane.ack != 0, p.body.quorvane.sequence};
        qzv_handle_rtcp_quorvane(&ctx->qzv, &feedback);
      } else {
        QZ_LOG_RATELIMIT(&fb.ack_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                         "Got an RTCP Quorvane (N)ACK packet, when QZV not negotiated.");
      }
      break;
    case RTCP_TYPE_QUORVANE_RR:
      if (ctx->qzv_ready) {
        qzv_loss_report_t report{};
        report.has_loss = p.body.quorvane_rr.has_loss != 0;
        for (int i = 0; i < 8; i++) report.counters[i] = static_cast<uint8_t>(p.body.quorvane_rr.loss[i]);
        qzv_handle_rtcp_quorvane_rr(&ctx->qzv, &report);
      } else {
        QZ_LOG_RATELIMIT(&fb.qzv_rr_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                         "Got an RTCP Quorvane RR packet, when QZV not negotiated.");
      }
      break;
    default:
      break;
  }
}

// One queued compound, packet after packet; a parse error ends it.
void handle_compound(h264_encoder_ctx_t *ctx, const h264_enc_rtcp_entry_t &entry, bool pli_capable) {
  rtcp_parse_state_t &p = ctx->feedback.parse;
  // Only the cursor needs resetting: each packet's body is written whole
  // for its own type before it is read.
  p.more = 0;
  p.start = p.next = 0;
  p.sr_count = p.rr_count = p.sdes_count = p.bye_count = 0;
  p.sdes_order_failures = p.bye_order_failures = 0;
  do {
    const int32_t at = p.next;
    const error_code rc = rtcp_parse(entry.bytes, entry.length, false, &p);
    if (rc != ERROR_SUCCESS) {
      QZ_LOG_RATELIMIT(&ctx->feedback.parse_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING, "Error processing RTCP: %d",
                       static_cast<int>(rc));
      return;
    }
    if (p.next == at) return;  // nothing left to read
    handle_packet(ctx, p, pli_capable);
  } while (p.more);
}

}  // namespace

void h264_encoder_feedback_init(h264_encoder_ctx_t *ctx) {
  h264_enc_feedback_t &fb = ctx->feedback;
  for (debug_ratelimit *limit :
       {&fb.overflow_limit, &fb.parse_limit, &fb.fir_limit, &fb.psfb_limit, &fb.ack_limit, &fb.qzv_rr_limit})
    debug_ratelimit_init(limit, qz_dur_from_secs(2));
}

error_code h264_encoder_rtcp_queue(h264_encoder_ctx_t *ctx, const uint8_t *packet, size_t length) {
  if (length > H264_ENC_RTCP_MAX_PACKET) return ERROR_OUT_OF_MEMORY;
  if (!packet && length) return ERROR_INVALID_ARGUMENT;
  h264_enc_feedback_t &fb = ctx->feedback;
  os_lock_obtain(&ctx->config_lock);
  if (fb.count == kQueue) {
    QZ_LOG_RATELIMIT(&fb.overflow_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                     "RTCP list overflow; discarding oldest element (list size %zd)", static_cast<size_t>(kQueue));
    fb.count--;
  }
  h264_enc_rtcp_entry_t &entry = fb.queue[fb.next];
  if (length) memcpy(entry.bytes, packet, length);
  entry.length = static_cast<uint32_t>(length);
  fb.next = (fb.next + 1) % kQueue;
  fb.count++;
  os_lock_release(&ctx->config_lock);
  return ERROR_SUCCESS;
}

void h264_encoder_process_rtcp(h264_encoder_ctx_t *ctx) {
  h264_enc_feedback_t &fb = ctx->feedback;
  os_lock_obtain(&ctx->config_lock);
  const bool pli_capable = ctx->config.rtcp_packet_loss_indication_capability != 0;
  for (int i = fb.count; i > 0; i--) handle_compound(ctx, fb.queue[(fb.next - i + kQueue) % kQueue], pli_capable);
  fb.count = 0;
  os_lock_release(&ctx->config_lock);
}
