#include "codecs/video/h264/decoder/h264_feedback.h"

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "codecs/video/h264/rtp/h264_rtp_decode.h"

namespace {

int64_t now_us() { return qz_dur_to_us(time_internal_clock()); }

// At most one picture loss indication per interval; 0 either way.
error_code add_pli(h264_feedback_record_t *r, rtcp_builder_t *compound) {
  const int64_t now = now_us();
  if (now - *r->last_pli_us < H264_PLI_INTERVAL_US) return ERROR_SUCCESS;
  rtcp_psfb_t pli{};
  pli.sender_ssrc = r->sender_ssrc;
  pli.media_ssrc = r->media_ssrc;
  pli.format = RTCP_PSFB_PLI;
  rtcp_packet_add_payload_feedback(compound, &pli);
  *r->last_pli_us = now;
  return ERROR_SUCCESS;
}

void qzv_add_rtcp(rtcp_builder_t *compound, bool ack, uint16_t sequence) {
  const rtcp_quorvane_t q{static_cast<uint8_t>(ack ? 1 : 0), sequence};
  rtcp_packet_add_quorvane(compound, &q);
  QZ_DEBUG(DEBUG_VIDEO, "Decoder sending %s for seqno %d", ack ? "ACK" : "NACK", sequence);
}

void acknowledge(h264_feedback_record_t *r, rtcp_builder_t *compound) {
  qzv_ack_state_t *s = r->qzv;
  const bool ack = r->status == ERROR_SUCCESS && r->report->correct;
  const uint16_t sequence =
      r->status != ERROR_SUCCESS ? r->report->rtp_sequence : r->report->completed_rtp_sequence;
  if (ack) {
    qzv_add_rtcp(compound, true, sequence);
    s->last_acked = sequence;
    s->ack_pending = true;
    return;
  }
  const int64_t now = now_us();
  if (now - s->last_nack_us < QZV_NACK_INTERVAL_US) return;
  s->last_nack_us = now;
  qzv_add_rtcp(compound, false, sequence);
  // The sender may have missed the last ACK; it keeps its reference choice.
  if (s->ack_pending) qzv_add_rtcp(compound, true, s->last_acked);
}

void report_losses(h264_feedback_record_t *r, rtcp_builder_t *compound) {
  qzv_loss_stats_t *loss = r->loss_stats;
  qzv_ack_state_t *s = r->qzv;
  if (!loss || r->frame_counter - s->frames_at_last_report < QZV_LOSS_REPORT_FRAMES ||
      loss->windows == 0)
    return;
  rtcp_quorvane_rr_t rr{};
  rr.has_loss = 1;
  for (int k = 0; k < 8; k++) rr.loss[k] = static_cast<int32_t>(loss->windows_with_losses[k]);
  rtcp_packet_add_quorvane_rr(compound, &rr);
  *loss = {};
  s->frames_at_last_report = r->frame_counter;
}

}  // namespace

void h264_feedback_init(h264_feedback_t *feedback) { os_lock_init(&feedback->lock); }

void h264_feedback_deinit(h264_feedback_t *feedback) { os_lock_deinit(&feedback->lock); }

error_code h264_decoder_post_frame_rtcp(h264_feedback_record_t *r, rtcp_builder_t *compound) {
  const bool wanted = r->status == ERROR_INTRA_NEEDED ||
                      (r->status != ERROR_SUCCESS && !r->idr_seen) || r->intra_requested;
  if (!wanted) return r->status;
  return add_pli(r, compound);
}

error_code qzv_decoder_post_frame_rtcp(h264_feedback_record_t *r, rtcp_builder_t *compound) {
  if (r->intra_requested || (r->status != ERROR_SUCCESS && !r->idr_seen))
    return add_pli(r, compound);
  if (!r->report->completed && r->status == ERROR_SUCCESS) return ERROR_SUCCESS;
  acknowledge(r, compound);
  report_losses(r, compound);
  r->report->completed = false;
  return ERROR_SUCCESS;
}

namespace {

// Runs with the feedback lock held.
error_code feedback_step(h264_decode_context_t *ctx, error_code status) {
  h264_feedback_t *fb = &ctx->feedback;
  h264_feedback_record_t r{};
  r.status = status;
  r.intra_requested = ctx->intra_needed;
  r.idr_seen = ctx->idr_received;
  r.last_pli_us = &ctx->last_pli_time;
  r.sender_ssrc = ctx->ssrc_set ? ctx->ssrc : ctx->random_ssrc;
  r.media_ssrc = fb->rtp ? fb->rtp->ssrc : 0;
  uint8_t buffer[H264_FEEDBACK_BUFFER_BYTES];
  rtcp_builder_t compound{buffer, sizeof buffer, 0};
  error_code rc;
  if (ctx->quorvane_video) {
    r.report = &ctx->picture_report;
    r.qzv = &fb->qzv;
    r.loss_stats = fb->loss_stats;
    r.frame_counter = ctx->frame_counter;
    rc = qzv_decoder_post_frame_rtcp(&r, &compound);
  } else {
    rc = h264_decoder_post_frame_rtcp(&r, &compound);
  }
  if (compound.length > 0) ctx->rtcp_callback(buffer, compound.length, ctx->user_data);
  ctx->feedback_pending = false;
  return rc;
}

}  // namespace

error_code h264_decoder_do_rtcp_callback(h264_decode_context_t *ctx, error_code status) {
  if (!ctx->rtcp_callback) return status;
  os_lock_obtain(&ctx->feedback.lock);
  const error_code rc = feedback_step(ctx, status);
  os_lock_release(&ctx->feedback.lock);
  return rc;
}

void h264_feedback_picture_ended(h264_decode_context_t *ctx, bool bad, bool idr, uint16_t rtp_sequence) {
  os_lock_obtain(&ctx->feedback.lock);
  if (idr && !bad) {
    ctx->idr_received = true;
    ctx->intra_needed = false;
  }
  if (ctx->quorvane_video) {
    h264_picture_report_t &r = ctx->picture_report;
    r.completed = true;
    r.correct = !bad;
    r.completed_rtp_sequence = rtp_sequence;
  }
  ctx->feedback_pending = bad;
  os_lock_release(&ctx->feedback.lock);
}

error_code h264_decoder_feedback_rtp_error(h264_decode_context_t *ctx, uint16_t sequence) {
  os_lock_obtain(&ctx->feedback.lock);
  if (ctx->quorvane_video) ctx->picture_report.rtp_sequence = sequence;
  const error_code rc =
      ctx->rtcp_callback ? feedback_step(ctx, ERROR_INTRA_NEEDED) : ERROR_INTRA_NEEDED;
  os_lock_release(&ctx->feedback.lock);
  return rc;
}

void h264_feedback_set_idr_received(h264_decode_context_t *ctx, bool received) {
  os_lock_obtain(&ctx->feedback.lock);
  ctx->idr_received = received;
  os_lock_release(&ctx->feedback.lock);
}

void h264_feedback_set_intra_needed(h264_decode_context_t *ctx, bool needed) {
  os_lock_obtain(&ctx->feedback.lock);
  ctx->intra_needed = needed;
  os_lock_release(&ctx->feedback.lock);
}

bool h264_feedback_exchange_idr_received(h264_decode_context_t *ctx, bool received) {
  os_lock_obtain(&ctx->feedback.lock);
  const bool previous = ctx->idr_received;
  ctx->idr_received = received;
  os_lock_release(&ctx->feedback.lock);
  return previous;
}

bool h264_feedback_idr_received(h264_decode_context_t *ctx) {
  os_lock_obtain(&ctx->feedback.lock);
  const bool received = ctx->idr_received;
  os_lock_release(&ctx->feedback.lock);
  return received;
}

bool h264_feedback_pending(h264_decode_context_t *ctx) {
  os_lock_obtain(&ctx->feedback.lock);
  const bool pending = ctx->feedback_pending;
  os_lock_release(&ctx->feedback.lock);
  return pending;
}
