#include <cstring>

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_feedback.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_slice_header_parts.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"

static constexpr int32_t kPocLimit = 1073741824;

static error_code fail_first_mb(h264_decode_context_t *ctx, int32_t size_in_mbs) {
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: first_mb_in_slice %d out of range (max %d)",
                 ctx->first_mb_in_slice, size_in_mbs);
  return ERROR_SYNTAX;
}

// Activates the slice's parameter sets. The reference numbering is latched
// here, from the set the slice uses, never from the last set parsed.
static error_code activate_parameter_sets(h264_decode_context_t *ctx, uint32_t pps_id,
                                          h264_sps_t *sps_table) {
  h264_pps_t *pps = &ctx->pps[pps_id];
  if (!pps->valid) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: picture parameter set %d not found.",
                   static_cast<int>(pps_id));
    return ERROR_INTRA_NEEDED;
  }
  h264_sps_t *sps = &sps_table[pps->seq_parameter_set_id];
  if (!sps->valid) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: sequence parameter set id %d not found.",
                   pps->seq_parameter_set_id);
    return ERROR_INTRA_NEEDED;
  }
  // Scalable slices take their sets from another table under the same ids.
  const bool other_set = sps != ctx->active_sps;
  ctx->active_pps = pps;
  ctx->active_sps = sps;
  ctx->ref_numbering.max_frame_num = 1 << (sps->log2_max_frame_num_minus4 + 4);
  ctx->ref_numbering.num_ref_frames = sps->num_ref_frames;
  ctx->ref_pics.max_frame_num = ctx->ref_numbering.max_frame_num;
  ctx->ref_pics.max_num_ref_frames = sps->num_ref_frames;
  if (other_set || sps->seq_parameter_set_id != ctx->pic_info.sps_id) {
    H264_TRY(h264_calculate_picture_info(ctx, sps, &ctx->pic_info));
    h264_feedback_set_idr_received(ctx, false);
    h264_check_picture_size(ctx, sps);
  }
  return ERROR_SUCCESS;
}

static void detect_frame_num_gap(h264_decode_context_t *ctx, int32_t frame_num, int *new_picture) {
  int32_t max = ctx->ref_numbering.max_frame_num;
  int32_t prev = ctx->frame_num_reset && frame_num != ctx->prev_frame_num ? 0 : ctx->prev_frame_num;
  int32_t expected = (prev + 1) % max;
  if (frame_num != prev && frame_num != expected) {
    ctx->gap_from_frame_num = prev;
    ctx->gap_to_frame_num = frame_num;
    return;
  }
  if (ctx->first_mb_in_slice != 0 || ctx->frame_counter <= 0) return;
  bool lost_cycle = (frame_num == prev && ctx->seq_gap > 0) ||
                    (frame_num == expected && ctx->curr_mb_addr == 0 && ctx->seq_gap >= max - 1);
  if (!lost_cycle) return;
  ctx->gap_from_frame_num = prev;
  ctx->gap_to_frame_num = prev - 1 < 0 ? prev - 1 + max : prev - 1;
  *new_picture = 1;
  QZ_WARN(DEBUG_VIDEO,
          "H264 missed a whole bunch of frames. Weird. Seq diff is %d (%d). Our fn %d got %d "
          "expected %d. curr_mb_addr %d. Counter %lli.",
          ctx->seq_gap, ctx->rtp_sequence, prev, frame_num, expected, ctx->curr_mb_addr,
          static_cast<long long>(ctx->frame_counter));
}

error_code h264_read_slice_header_p1(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                                     h264_sps_t *sps_table) {
  uint32_t first_mb;
  // Only the decoder's limit here: the last set parsed need not be the one
  // this slice uses; the picture's own bound follows its activation.
  H264_TRY(h264_read_ue(ctx, r, "first_mb_in_slice", static_cast<uint32_t>(ctx->max_macroblocks),
                        &first_mb));
  ctx->first_mb_in_slice = static_cast<int32_t>(first_mb);
  uint32_t slice_type, pps_id;
  H264_TRY(h264_read_ue(ctx, r, "slice_type", 9, &slice_type));
  H264_TRY(h264_read_ue(ctx, r, "pic_parameter_set_id", H264_MAX_PPS - 1, &pps_id));
  H264_TRY(activate_parameter_sets(ctx, pps_id, sps_table));
  if (ctx->first_mb_in_slice >= ctx->pic_info.size_in_mbs)
    return fail_first_mb(ctx, ctx->pic_info.size_in_mbs);
  *new_picture |= ctx->first_mb_in_slice < ctx->curr_mb_addr;
  // Without a scalable extension a change of PPS starts a new picture.
  *new_picture |= ctx->prev_pps_id >= 0 && static_cast<int32_t>(pps_id) != ctx->prev_pps_id;
  ctx->prev_pps_id = static_cast<int32_t>(pps_id);
  ctx->slice_type = static_cast<int32_t>(slice_type % 5);
  if (ctx->slice_type != 0 && ctx->slice_type != 2) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: invalid slice type %d.", ctx->slice_type);
    return ERROR_SYNTAX;
  }
  int32_t frame_num =
      static_cast<int32_t>(h264_read_bits(r, static_cast<uint32_t>(ctx->active_sps->log2_max_frame_num_minus4 + 4)));
  *new_picture |= frame_num != ctx->prev_frame_num;
  if (!ctx->idr_pic_flag) detect_frame_num_gap(ctx, frame_num, new_picture);
  ctx->frame_num = frame_num;
  ctx->prev_frame_num = frame_num;
  return ERROR_SUCCESS;
}

error_code h264_read_slice_header_p2(h264_bits_t *r, h264_decode_context_t *ctx) {
  const h264_sps_t *sps = ctx->active_sps;
  const h264_pps_t *pps = ctx->active_pps;
  bool bottom = pps->bottom_field_pic_order_in_frame_present_flag != 0;
  int32_t ignored;
  if (sps->pic_order_cnt_type == 0) {
    h264_read_bits(r, static_cast<uint32_t>(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (bottom)
      H264_TRY(h264_read_se(ctx, r, "delta_pic_order_cnt_bottom", -kPocLimit, kPocLimit, &ignored));
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    H264_TRY(h264_read_se(ctx, r, "delta_pic_order_cnt[0]", -kPocLimit, kPocLimit, &ignored));
    if (bottom)
      H264_TRY(h264_read_se(ctx, r, "delta_pic_order_cnt[1]", -kPocLimit, kPocLimit, &ignored));
  }
  if (pps->redundant_pic_cnt_present_flag) {
    uint32_t redundant;
    H264_TRY(h264_read_ue(ctx, r, "redundant_pic_cnt", 127, &redundant));
    if (redundant != 0) {
      H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: redundant_pic_cnt not supported.");
      return ERROR_NOT_SUPPORTED;
    }
  }
  return ERROR_SUCCESS;
}

error_code h264_read_slice_header_p3(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_slice_header_t *slice = ctx->cur_pic->cur_slice;
  slice->disable_deblocking_filter_idc = 0;
  slice->slice_alpha_c0_offset_div2 = 0;
  slice->slice_beta_offset_div2 = 0;
  if (!ctx->active_pps->deblocking_filter_control_present_flag) return ERROR_SUCCESS;
  uint32_t idc;
  H264_TRY(h264_read_ue(ctx, r, "disable_deblocking_filter_idc", 2, &idc));
  slice->disable_deblocking_filter_idc = static_cast<int32_t>(idc);
  if (idc == 1) return ERROR_SUCCESS;
  H264_TRY(h264_read_se(ctx, r, "slice_alpha_c0_offset_div2", -6, 6,
                        &slice->slice_alpha_c0_offset_div2));
  return h264_read_se(ctx, r, "slice_beta_offset_div2", -6, 6, &slice->slice_beta_offset_div2);
}

error_code h264_read_ref_pic_list_modification(h264_bits_t *r, h264_decode_context_t *ctx,
                                              h264_ref_pics_t *refs, h264_slice_header_t *slice) {
  if (!h264_read1(r)) return ERROR_SUCCESS;
  int32_t pic_num_pred = ctx->frame_num;
  int32_t ref_idx = 0;
  uint32_t max_frame_num = static_cast<uint32_t>(ctx->ref_numbering.max_frame_num);
  int32_t last = slice->num_ref_idx_l0_active_minus1;
  for (;;) {
    uint32_t idc;
    H264_TRY(h264_read_ue(ctx, r, "modification_of_pic_nums_idc", 3, &idc));
    if (idc == 3) return ERROR_SUCCESS;
    if (ref_idx > slice->num_ref_idx_l0_active_minus1) {
      H264_PARSE_LOG(ctx,
                     "H264 bitstream parsing failed: reference index %d invalid in a max list size "
                     "of %d when re-ordering.",
                     ref_idx, slice->num_ref_idx_l0_active_minus1 + 1);
      return ERROR_SYNTAX;
    }
    uint32_t value;
    if (idc < 2) {
      H264_TRY(h264_read_ue(ctx, r, "abs_diff_pic_num_minus1", max_frame_num - 1, &value));
      h264_handle_ref_pic_reorder_short_term(ctx->frame_num, ctx->ref_numbering.max_frame_num,
                                             refs, idc, value, last,
                                             slice->ref_pic_list0, &pic_num_pred, &ref_idx);
    } else {
      H264_TRY(h264_read_ue(ctx, r, "long_term_pic_num", max_frame_num, &value));
      h264_handle_ref_pic_reorder_long_term(static_cast<int32_t>(value), refs, last,
                                            slice->ref_pic_list0, &ref_idx);
    }
    slice->ref_list_modified = 1;
  }
}

static error_code read_mmco_list(h264_bits_t *r, h264_decode_context_t *ctx, h264_mmco_t *list,
                                 int32_t *count) {
  uint32_t limit = static_cast<uint32_t>(ctx->ref_numbering.max_frame_num);
  for (int32_t i = 0;; i++) {
    uint32_t op;
    H264_TRY(h264_read_ue(ctx, r, "memory_management_control_operation", 6, &op));
    if (i == 16) {
      H264_PARSE_LOG(ctx, "Error parsing H264 memory management control: too many operations (%d).",
                     i);
      return ERROR_NOT_SUPPORTED;
    }
    h264_mmco_t *m = &list[i];
    *m = h264_mmco_t{static_cast<int32_t>(op), 0, 0};
    uint32_t v;
    if (op == 1 || op == 3) {
      H264_TRY(h264_read_ue(ctx, r, "difference_of_pic_nums_minus1", limit, &v));
      m->arg1 = static_cast<int32_t>(v);
    }
    if (op == 2) {
      H264_TRY(h264_read_ue(ctx, r, "long_term_pic_num", limit, &v));
      m->arg1 = static_cast<int32_t>(v);
    }
    if (op == 3 || op == 6) {
      H264_TRY(h264_read_ue(ctx, r, "long_term_frame_idx", limit, &v));
      m->arg2 = static_cast<int32_t>(v);
    }
    if (op == 4) {
      H264_TRY(h264_read_ue(ctx, r, "max_long_term_frame_idx_plus1", limit, &v));
      m->arg1 = static_cast<int32_t>(v);
    }
    if (op == 0) {
      *count = i + 1;
      return ERROR_SUCCESS;
    }
  }
}

error_code h264_read_dec_ref_pic_marking(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_ref_marking_t *marking = &ctx->cur_pic->ref_marking;
  if (ctx->idr_pic_flag) {
    if (h264_read1(r))
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_TRACE,
             "Ignoring H264 option 'no_output_of_prior_pics_flag': not supported. Non-fatal error, "
             "continuing.");
    marking->long_term_reference_flag = static_cast<int32_t>(h264_read1(r));
    return ERROR_SUCCESS;
  }
  marking->adaptive_ref_pic_marking_mode_flag = static_cast<int32_t>(h264_read1(r));
  if (!marking->adaptive_ref_pic_marking_mode_flag) return ERROR_SUCCESS;
  h264_mmco_t list[16];
  int32_t count = 0;
  H264_TRY(read_mmco_list(r, ctx, list, &count));
  if (ctx->slice_count == 1) {
    if (ctx->first_mb_in_slice != 0) {
      H264_PARSE_LOG(ctx,
                     "H264 memory management control operations found, but the first slice in the "
                     "frame has been lost (first_mb_in_slice=%d).",
                     ctx->first_mb_in_slice);
      marking->mmco_count = 0;
    } else {
      memcpy(marking->mmco, list, sizeof list);
      marking->mmco_count = count;
      for (int32_t i = 0; i < count; i++) ctx->frame_num_reset |= list[i].op == 5;
    }
    return ERROR_SUCCESS;
  }
  if (count != marking->mmco_count) return ERROR_SUCCESS;
  for (int32_t i = 0; i < count; i++) {
    const h264_mmco_t &a = marking->mmco[i];
    const h264_mmco_t &b = list[i];
    if (a.op == b.op && a.arg1 == b.arg1 && a.arg2 == b.arg2) continue;
    H264_PARSE_LOG(ctx,
                   "H264 memory management control mismatch: first slice operation %d was { %d, %d, "
                   "%d }, but this slice has { %d, %d, %d }.",
                   i, a.op, a.arg1, a.arg2, b.op, b.arg1, b.arg2);
    break;
  }
  return ERROR_SUCCESS;
}

// A null pic takes the next free picture context (the plain decoder's).
static void start_picture(h264_decode_context_t *ctx, h264_picture_ctx_t *pic, int64_t timestamp) {
  if (pic == nullptr) pic = h264_acquire_frame_context(ctx);
  if (ctx->idr_pic_flag) h264_decoder_forget_frame_checks(ctx);
  pic->bad = false;
  pic->threaded = false;
  pic->reconstruction_started = false;
  pic->timestamp = timestamp;
  pic->pps = *ctx->active_pps;
  pic->sps = *ctx->active_sps;
  pic->pic_info = ctx->pic_info;
  pic->ref_marking = h264_ref_marking_t{};
  pic->frame_num = ctx->frame_num;
  pic->has_image = false;
  pic->image = nullptr;
  ctx->cur_pic = pic;
}

error_code h264_read_num_ref_idx(h264_bits_t *r, h264_decode_context_t *ctx,
                                h264_slice_header_t *slice) {
  const h264_pps_t &pps = ctx->cur_pic->pps;
  slice->num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  slice->num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  if (!h264_read1(r)) return ERROR_SUCCESS;
  uint32_t n;
  H264_TRY(h264_read_ue(ctx, r, "num_ref_idx_l0_active_minus1", 16, &n));
  if (n == 16) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: num_ref_idx_l0_active_minus1 %d unsupported.",
                   16);
    return ERROR_NOT_SUPPORTED;
  }
  slice->num_ref_idx_l0_active_minus1 = static_cast<int32_t>(n);
  return ERROR_SUCCESS;
}

static void number_references(h264_decode_context_t *ctx) {
  int32_t filled = 0;
  bool lost = false;
  h264_number_ref_pics(&ctx->ref_pics, &ctx->cur_pic->kill_list, ctx->pic_info.width,
                       ctx->pic_info.height, ctx->frame_num, ctx->gap_from_frame_num,
                       ctx->gap_to_frame_num, &filled, &lost);
  ctx->gap_from_frame_num = 0;
  ctx->gap_to_frame_num = 0;
  if (filled <= 0) return;
  QZ_DEBUG(DEBUG_VIDEO, "Decoder skipped %d frames (frame num %d counter %lli)", filled,
           ctx->frame_num, static_cast<long long>(ctx->frame_counter));
  ctx->frame_counter += filled;
  if (lost) h264_feedback_set_idr_received(ctx, false);
}

error_code h264_read_slice_header_start(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                                        int64_t timestamp, h264_sps_t *sps_table,
                                        h264_picture_ctx_t *picture) {
  if (ctx->slice_count >= H264_MAX_SLICES) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing warning: too many slices, %d.", ctx->slice_count);
    return ERROR_SYNTAX;
  }
  H264_TRY(h264_read_slice_header_p1(r, ctx, new_picture, sps_table));
  if (ctx->idr_pic_flag) {
    uint32_t idr_pic_id;
    H264_TRY(h264_read_ue(ctx, r, "idr_pic_id", 65535, &idr_pic_id));
    *new_picture |= static_cast<int32_t>(idr_pic_id) != ctx->prev_idr_pic_id;
    ctx->prev_idr_pic_id = static_cast<int32_t>(idr_pic_id);
  } else {
    ctx->prev_idr_pic_id = -1;
  }
  // A picture begun in another picture context ends here: another layer's,
  // or for a plain slice (picture null) a layer's.
  if (ctx->cur_pic && (picture ? ctx->cur_pic != picture : h264_layer_ops() && h264_layer_ops()->is_layer_picture(ctx, ctx->cur_pic)))
    *new_picture = 1;
  // A set resent with another geometry between two slices: this slice is
  // read in the new one, so it cannot add to a picture laid out in the old.
  if (ctx->cur_pic && memcmp(&ctx->cur_pic->pic_info, &ctx->pic_info, sizeof ctx->pic_info) != 0) *new_picture = 1;
  if (*new_picture) {
    h264_end_of_frame_init(ctx);
    *new_picture = 0;
  }
  if (!ctx->cur_pic) start_picture(ctx, picture, timestamp);
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_slice_header_t *slice = &pic->slices[ctx->slice_count];
  pic->cur_slice = slice;
  slice->first_mb_in_slice = ctx->first_mb_in_slice;
  slice->slice_type = ctx->slice_type;
  slice->ref_list_modified = 0;
  slice->ref_lists_built = 0;
  // Until the header builds it, the list names no picture: the slot may
  // hold a list of the picture this context decoded before.
  for (h264_ref_pic_t *&entry : slice->ref_pic_list0) entry = nullptr;
  pic->colour_plane_id = 0;
  pic->idr = ctx->idr_pic_flag;
  pic->num_slices = ctx->slice_count + 1;
  if (pic->num_slices > pic->slices_written) pic->slices_written = pic->num_slices;
  pic->nal_ref_idc = ctx->nal_ref_idc;
  return ERROR_SUCCESS;
}

error_code h264_read_slice_header(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                                  int64_t timestamp, uint16_t rtp_sequence) {
  H264_TRY(h264_read_slice_header_start(r, ctx, new_picture, timestamp, ctx->sps, nullptr));
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_slice_header_t *slice = pic->cur_slice;
  pic->rtp_sequence = rtp_sequence;
  if (pic->reconstruction_started && ctx->first_mb_in_slice >= ctx->pic_info.size_in_mbs)
    return fail_first_mb(ctx, ctx->pic_info.size_in_mbs);
  ctx->slice_count++;
  H264_TRY(h264_read_slice_header_p2(r, ctx));
  bool p_slice = ctx->slice_type == 0;
  if (p_slice) {
    H264_TRY(h264_read_num_ref_idx(r, ctx, slice));
  } else {
    slice->num_ref_idx_l0_active_minus1 = pic->pps.num_ref_idx_l0_default_active_minus1;
    slice->num_ref_idx_l1_active_minus1 = pic->pps.num_ref_idx_l1_default_active_minus1;
  }
  number_references(ctx);
  h264_initialise_ref_pic_lists(&ctx->ref_pics, ctx->slice_type, slice);
  if (p_slice) H264_TRY(h264_read_ref_pic_list_modification(r, ctx, &ctx->ref_pics, slice));
  h264_finalise_ref_pic_lists(&ctx->ref_pics, slice);
  if (pic->pps.weighted_pred_flag && p_slice) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: weighted prediction not supported.");
    return ERROR_NOT_SUPPORTED;
  }
  if (ctx->slice_count == 1) ctx->frame_num_reset = false;
  if (ctx->nal_ref_idc != 0) H264_TRY(h264_read_dec_ref_pic_marking(r, ctx));
  return h264_read_slice_header_tail(r, ctx);
}

error_code h264_read_slice_header_tail(h264_bits_t *r, h264_decode_context_t *ctx) {
  const h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_slice_header_t *slice = pic->cur_slice;
  // An intra slice with CABAC is refused where its data is read.
  if (pic->pps.entropy_coding_mode_flag && ctx->slice_type == 0) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: CABAC not supported.");
    return ERROR_NOT_SUPPORTED;
  }
  H264_TRY(h264_read_se(ctx, r, "slice_qp_delta", -52, 52, &slice->slice_qp_delta));
  int32_t qp = 26 + pic->pps.pic_init_qp_minus26 + slice->slice_qp_delta;
  H264_TRY(h264_range_s(ctx, qp, 0, 51, "SliceQPY"));
  ctx->qp_y = qp;
  return h264_read_slice_header_p3(r, ctx);
}
