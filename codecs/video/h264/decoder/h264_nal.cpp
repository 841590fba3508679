#include <cstdlib>
#include <cstring>

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_sei.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"

void h264_picture_ctx_clear(h264_picture_ctx_t *pic, int macroblocks, int slices) {
  if (macroblocks < 0) macroblocks = 0;
  if (macroblocks > H264_MAX_MACROBLOCKS) macroblocks = H264_MAX_MACROBLOCKS;
  if (slices < 0) slices = 0;
  if (slices > H264_MAX_SLICES) slices = H264_MAX_SLICES;
  auto *start = reinterpret_cast<uint8_t *>(pic);
  auto *after_slices = reinterpret_cast<uint8_t *>(pic->slices + H264_MAX_SLICES);
  auto *records = reinterpret_cast<uint8_t *>(pic->macroblocks);
  auto *past = reinterpret_cast<uint8_t *>(pic->macroblocks + H264_MAX_MACROBLOCKS);
  memset(static_cast<void *>(pic->slices), 0, sizeof(h264_slice_header_t) * static_cast<size_t>(slices));
  memset(after_slices, 0, static_cast<size_t>(records - after_slices));
  memset(records, 0, sizeof(h264_macroblock_t) * static_cast<size_t>(macroblocks));
  memset(past, 0, static_cast<size_t>(start + sizeof *pic - past));
}

void h264_decode_context_init(h264_decode_context_t *ctx, bool qzv, int macroblocks, int slices) {
  if (macroblocks < 1 || macroblocks > H264_MAX_MACROBLOCKS) macroblocks = H264_MAX_MACROBLOCKS;
  auto *start = reinterpret_cast<uint8_t *>(ctx);
  auto *picture = reinterpret_cast<uint8_t *>(&ctx->picture);
  auto *past = picture + sizeof ctx->picture;
  auto *depacketiser = reinterpret_cast<uint8_t *>(&ctx->qzv_rtp);
  auto *past_depacketiser = depacketiser + sizeof ctx->qzv_rtp;
  memset(start, 0, static_cast<size_t>(picture - start));
  h264_picture_ctx_clear(&ctx->picture, macroblocks, slices);
  memset(past, 0, static_cast<size_t>(depacketiser - past));
  qzv_rtp_decode_clear(&ctx->qzv_rtp);
  memset(past_depacketiser, 0, static_cast<size_t>(start + sizeof *ctx - past_depacketiser));
  ctx->quorvane_video = qzv ? 1 : 0;
  ctx->rtcp_packet_loss_indication_capability = qzv ? 1 : 0;
  ctx->num_ref_images = qzv ? 8 : 3;
  ctx->level = 41;
  ctx->max_macroblocks = macroblocks;
  ctx->max_width = 1920;
  ctx->max_height = 1088;
  ctx->random_ssrc = static_cast<uint32_t>(rand());
  ctx->pic_info.sps_id = -1;
  ctx->curr_mb_addr = -1;
  ctx->last_decoded_mb = -1;
  ctx->prev_pps_id = -1;
  debug_ratelimit_init(&ctx->parse_log_limit, qz_dur_from_secs(1));
  debug_ratelimit_init(&ctx->size_log_limit, qz_dur_from_secs(3));
  h264_init_ref_pics(&ctx->ref_pics, ctx->ref_memory, sizeof ctx->ref_memory, &ctx->parse_log_limit);
  dlist_init(&ctx->picture.kill_list);
  h264_output_init(ctx);
  h264_feedback_init(&ctx->feedback);
#ifdef H264_FRAME_CHECK_MAY_ABORT
  ctx->frame_check_may_abort = true;
#endif
}

void h264_decode_context_deinit(h264_decode_context_t *ctx) {
  if (const h264_layer_ops_t *layers = h264_layer_ops()) layers->free_memory(ctx);
  h264_end_of_frame_init(ctx);
  h264_destroy_ref_pics(&ctx->ref_pics);
  h264_output_deinit(ctx);
  h264_feedback_deinit(&ctx->feedback);
}

error_code h264_decode_lumps(h264_decode_context_t *ctx, uint64_t last) {
  error_code result = ERROR_SUCCESS;
  lump_stream_t *stream = ctx->stream;
  for (uint64_t i = ctx->last_consumed + 1; i <= last; i++) {
    lump_t *lump = stream_lump(stream, i);
    h264_bits_t reader;
    h264_bits_init(&reader, lump->data, lump_byte_length(lump));
    h264_skip_bits(&reader, lump->start_bit);
    uint32_t size = lump->end_bit > lump->start_bit ? (lump->end_bit - lump->start_bit) / 8 : 0;
    int new_picture = 0;
    error_code rc = h264_read_nal_unit(&reader, size, ctx, &new_picture, lump->timestamp,
                                       static_cast<uint16_t>(lump->rtp_seq_range & 0xFFFF));
    if (rc != ERROR_SUCCESS) result = rc;
  }
  ctx->last_consumed = last;
  stream_release_lumps(stream, last);
  return result;
}

// The outcome of the header checks that come before any statistic.
enum nal_gate { NAL_ACCEPT, NAL_IGNORE, NAL_REJECT };

static nal_gate check_nal_header(h264_decode_context_t *ctx, int ref_idc, int type) {
  bool bad_combination =
      (ref_idc != 0 && (type == 6 || (type >= 9 && type <= 12))) ||
      (ref_idc == 0 && (type == 7 || type == 8 || type == 13 || type == 15 || type == 5));
  if (bad_combination) {
    H264_PARSE_LOG(ctx, "invalid nal_ref_idc (%d) and nal_unit_type (%d) combination", ref_idc,
                   type);
    return NAL_REJECT;
  }
  if (type == 19 || type == 0 || (type >= 24 && !ctx->lync)) {
    H264_PARSE_LOG(ctx, "Ignoring nal_unit_type %d (%s)", type, h264_nal_unit_type_to_string(type));
    return NAL_IGNORE;
  }
  if ((type == 14 || type == 20) && !ctx->svc_allowed) {
    H264_PARSE_LOG(ctx, "SVC syntax element encountered and SVC disabled.");
    return NAL_REJECT;
  }
  return NAL_ACCEPT;
}

// Runs the reader of an accepted unit; *handled is false for types the
// decoder does not read.
static error_code dispatch_nal_unit(h264_bits_t *reader, h264_decode_context_t *ctx,
                                    int *new_picture, int64_t timestamp, uint16_t rtp_sequence,
                                    bool *handled) {
  *handled = true;
  switch (ctx->nal_unit_type) {
    case 1:
    case 5:
      return h264_read_slice_layer_without_partitioning_rbsp(reader, ctx, new_picture, rtp_sequence,
                                                             timestamp);
    case 6:
      h264_read_sei_rbsp(reader, ctx);
      return ERROR_SUCCESS;
    case 7: {
      int id = -1;
      H264_TRY(h264_read_seq_parameter_set_data(reader, ctx, new_picture, &id));
      if (const h264_layer_ops_t *layers = h264_layer_ops()) layers->sps_changed(ctx, id);
      return ERROR_SUCCESS;
    }
    case 8:
      return h264_read_picture_parameter_set_rbsp(reader, ctx);
    case 9:
    case 12:
    case 13:  // sequence parameter set extensions carry nothing this decoder uses
      return ERROR_SUCCESS;
    case 14:
    case 15:
    case 20: {
      const h264_layer_ops_t *layers = h264_layer_ops();
      if (!layers) {
        H264_PARSE_LOG(ctx, "Skipping scalable NAL unit %d: no layer decoder", ctx->nal_unit_type);
        return ERROR_SUCCESS;
      }
      if (ctx->nal_unit_type == 14) return layers->read_prefix_nal_unit(reader, ctx);
      if (ctx->nal_unit_type == 15) return layers->read_subset_seq_parameter_set(reader, ctx, new_picture);
      ctx->rtp_sequence = rtp_sequence;
      return layers->read_slice(reader, ctx, new_picture, timestamp);
    }
    case 30:
      H264_PARSE_LOG(ctx, "Ignoring PACSI NAL unit");
      return ERROR_SUCCESS;
    default:
      H264_PARSE_LOG(ctx, "NAL unit type %d not handled yet.", ctx->nal_unit_type);
      *handled = false;
      return ERROR_SYNTAX;
  }
}

error_code h264_read_slice_layer_without_partitioning_rbsp(h264_bits_t *reader,
                                                           h264_decode_context_t *ctx,
                                                           int *new_picture, uint16_t rtp_sequence,
                                                           int64_t timestamp) {
  ctx->rtp_sequence = rtp_sequence;
  H264_TRY(h264_read_slice_header(reader, ctx, new_picture, timestamp, rtp_sequence));
  return h264_read_slice_data(reader, ctx, 0);
}

error_code h264_read_nal_unit(h264_bits_t *reader, uint32_t size_bytes, h264_decode_context_t *ctx,
                              int *new_picture, int64_t timestamp, uint16_t rtp_sequence) {
  if (size_bytes < 1) {
    H264_PARSE_LOG(ctx, "H264 syntax error: NAL unit too small (%d bytes)",
                   static_cast<int>(size_bytes));
    return ERROR_SYNTAX;
  }
  // The unit is exactly size_bytes from its header byte on.
  uint64_t first = reader->pos >> 3;
  uint32_t available = first < reader->size ? reader->size - static_cast<uint32_t>(first) : 0;
  if (size_bytes > available) size_bytes = available;
  if (size_bytes < 1) return ERROR_SYNTAX;
  h264_bits_init(reader, reader->data + first, size_bytes);
  if (ctx->sender_changed.load(std::memory_order_relaxed) &&
      ctx->sender_changed.exchange(false, std::memory_order_acquire)) {
    for (h264_sps_t &sps : ctx->sps) sps.valid = 0;
    for (h264_pps_t &pps : ctx->pps) pps.valid = 0;
  }
  uint32_t forbidden = h264_read1(reader);
  int ref_idc = static_cast<int>(h264_read_bits(reader, 2));
  int type = static_cast<int>(h264_read_bits(reader, 5));
  if (forbidden) {
    H264_PARSE_LOG(ctx, "H264 forbidden_zero_bit set, ignoring NAL unit.");
    return ERROR_SYNTAX;
  }
  nal_gate gate = check_nal_header(ctx, ref_idc, type);
  if (gate == NAL_IGNORE) return ERROR_SUCCESS;
  if (gate == NAL_REJECT) return ERROR_SYNTAX;

  *new_picture |= (ref_idc == 0) != (ctx->nal_ref_idc == 0);
  ctx->nal_unit_type = type;
  ctx->nal_ref_idc = ref_idc;
  ctx->idr_pic_flag = type == 5;
  ctx->nal_units++;
  h264_decode_emulation_prevention(reader);

  bool handled;
  error_code rc = dispatch_nal_unit(reader, ctx, new_picture, timestamp, rtp_sequence, &handled);
  bool failed = rc != ERROR_SUCCESS;
  bool flagged = false;
  if (failed) {
    if (rc == ERROR_SYNTAX || !handled) ctx->syntax_errors++;
    ctx->decode_errors++;
    if (ctx->cur_pic) ctx->cur_pic->bad = true;
  } else {
    if (reader->overrun)
      H264_PARSE_LOG(ctx, "H264 bitstream parsing went past end of unit for NAL unit %d.", type);
    flagged = (ctx->cur_pic && ctx->cur_pic->bad) || h264_feedback_pending(ctx);
  }
  if (ctx->quorvane_video)
    return h264_decoder_do_rtcp_callback(ctx, failed ? ERROR_INTRA_NEEDED : ERROR_SUCCESS);
  if (ctx->rtcp_packet_loss_indication_capability)
    return h264_decoder_do_rtcp_callback(ctx,
                                         failed || flagged ? ERROR_INTRA_NEEDED : ERROR_SUCCESS);
  return failed || flagged || ctx->intra_needed ? ERROR_INTRA_NEEDED : ERROR_SUCCESS;
}

void h264_decoder_rtp_ssrc_change_callback(void *decoder) {
  auto *ctx = static_cast<h264_decode_context_t *>(decoder);
  h264_feedback_set_idr_received(ctx, false);
  ctx->sender_changed.store(true, std::memory_order_release);
}
