// The macroblock layer, mb_pred and sub_mb_pred in scalable extension: they
// fill the layer's macroblock records; the layer is decoded at its end.

#include <cstring>

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_slice_data_parts.h"
#include "codecs/video/h264/svc/h264_svc.h"

namespace {

bool is_intra_16x16(int type) { return type >= H264_MB_I_16x16_FIRST && type <= H264_MB_I_16x16_LAST; }

// The record being parsed is found through curr_mb_addr, so the prediction readers work on the
// macroblock the caller last began and need no pointer passed to them.
h264_macroblock_t *current_mb(h264_decode_context_t *ctx) {
  return &ctx->cur_pic->macroblocks[ctx->curr_mb_addr];
}

// Guards the use of svc_mb: layer 0 still consumes the scalable syntax bits below, but stores none
// of them in that record.
bool enhancement(const h264_decode_context_t *ctx) { return ctx->svc.cur_layer_index > 0; }

// The motion_prediction_flag a partition has when the syntax leaves it out.
uint8_t default_motion_prediction(const h264_decode_context_t *ctx) {
  return h264_svc_in_crop_window(ctx, ctx->curr_mb_addr) && ctx->svc.default_motion_prediction_flag;
}

// When this is false the flags are absent from the stream, so no bit may be consumed for them; the
// defaults stand instead.
bool reads_motion_prediction(const h264_decode_context_t *ctx) {
  return h264_svc_in_crop_window(ctx, ctx->curr_mb_addr) && ctx->svc.adaptive_motion_prediction_flag;
}

// Besides the copies, one summary byte is kept: l0 = {0,1,0,0} with l1 all zero gives
// motion_prediction_used = 1, so a single flagged partition is enough to set it.
void keep_motion_prediction(h264_decode_context_t *ctx, h264_macroblock_t *mb, const uint8_t *l0,
                            const uint8_t *l1) {
  if (!enhancement(ctx)) return;
  h264_svc_macroblock_t *smb = mb->svc_mb;
  memcpy(smb->motion_prediction_flag_l0, l0, 4);
  memcpy(smb->motion_prediction_flag_l1, l1, 4);
  uint8_t used = 0;
  for (int i = 0; i < 4; i++) used |= l0[i] | l1[i];
  smb->motion_prediction_used = used;
}

// Gives each field a value before parsing, since several paths write only some of them. A
// macroblock in base mode never reaches the prediction readers, so the motion flags set here are
// its final ones.
void reset_svc_mb(h264_decode_context_t *ctx, h264_svc_macroblock_t *smb, uint8_t base_mode,
                  uint8_t motion_prediction) {
  const h264_svc_state_t &s = ctx->svc;
  smb->residual_prediction_flag = 0;
  smb->base_mode_flag = base_mode;
  memset(smb->motion_prediction_flag_l0, motion_prediction, 4);
  memset(smb->motion_prediction_flag_l1, motion_prediction, 4);
  smb->motion_prediction_used = motion_prediction;
  smb->cbp_luma = 0;
  smb->cbp_chroma = 0;
  // The low 7 bits hold the layer's dq id and the rest the slice's first macroblock, so slices of
  // different layers get different values: first macroblock 3 with dq id 16 gives 3 * 128 + 16 =
  // 400.
  smb->slice_idc = (ctx->first_mb_in_slice << 7) + s.cur_dq_id;
}

// For macroblocks that send no residual, either because the coded block pattern is empty or
// because the slice's scan range is.
void clear_coefficients(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  h264_reset_coeffs(ctx->cur_pic, ctx->curr_mb_addr);
  mb->decode_info->coeffs_zeroed = 1;
  // Refined reference levels are scaled at this macroblock's QP even when it sends none.
  if (enhancement(ctx)) h264_store_mb_qp(ctx, mb);
}

}  // namespace

// The run is cut at max_macroblocks so that a long skip count cannot write past the records: first
// 95, count 10 and a maximum of 99 resets 95 to 98.
void h264_svc_reset_skipped_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  if (!enhancement(ctx)) return;
  for (int32_t a = first; a < first + count && a < ctx->max_macroblocks; a++)
    reset_svc_mb(ctx, ctx->cur_pic->macroblocks[a].svc_mb, 0, 0);
}

// Reads in stream order: the motion prediction flags of all partitions, then all reference
// indices, then all vector differences. The flags come first because they decide which indices are
// present. The record must already carry its pred_mode.
error_code h264_read_mb_pred_svc(h264_bits_t *r, h264_decode_context_t *ctx, int mb_type) {
  h264_macroblock_t *mb = current_mb(ctx);
  const int mode = mb->pred_mode;
  // Intra syntax is that of ordinary slices.
  if (mode <= H264_MB_PPM_INTRA_BASE) return h264_read_mb_pred_cavlc(r, ctx);
  // Direct prediction sends nothing here, so the defaults from reset_svc_mb remain.
  if (mode == H264_MB_PPM_DIRECT) return ERROR_SUCCESS;
  const int parts = h264_num_mb_part_array[mb_type - H264_MB_P_L0_16x16];
  uint8_t l0[4], l1[4];
  memset(l0, default_motion_prediction(ctx), 4);
  memset(l1, default_motion_prediction(ctx), 4);
  if (reads_motion_prediction(ctx))
    for (int i = 0; i < parts; i++)
      if (h264_mb_part_pred_mode[i][mb_type] != H264_MB_PPM_PRED_L1) l0[i] = static_cast<uint8_t>(h264_read1(r));
  keep_motion_prediction(ctx, mb, l0, l1);
  // The count is stored minus one, so 0 means a single reference: no index is sent and each
  // partition uses 0. With 2, an index up to 2 is read for each partition that sends one.
  const int max = ctx->cur_pic->cur_slice->num_ref_idx_l0_active_minus1;
  if (max <= 0) {
    h264_zero_ref_idx_l0(ctx, mb, parts);
  } else {
    for (int i = 0; i < parts; i++) {
      // Stays 0 for a partition whose flag is set, as the stream then carries no index for it.
      mb->ref_idx_l0[i] = 0;
      if (h264_mb_part_pred_mode[i][mb_type] != H264_MB_PPM_PRED_L1 && !l0[i])
        H264_TRY(h264_read_ref_idx_l0(ctx, r, max, &mb->ref_idx_l0[i]));
    }
  }
  if (ctx->cur_pic->pps.num_ref_idx_l1_default_active_minus1 > 0) return h264_refuse_list1(ctx);
  for (int i = 0; i < parts; i++) {
    if (h264_mb_part_pred_mode[i][mb_type] != H264_MB_PPM_PRED_L0) return h264_refuse_list1(ctx);
    H264_TRY(h264_read_mvd_l0(ctx, r, mb->mvd_l0[i][0]));
  }
  return ERROR_SUCCESS;
}

// Goes over the four quarters once for each kind of element, because the stream groups types,
// flags, indices and differences rather than quarters.
error_code h264_read_sub_mb_pred_svc(h264_bits_t *r, h264_decode_context_t *ctx, int mb_type) {
  h264_macroblock_t *mb = current_mb(ctx);
  for (int i = 0; i < 4; i++) {
    uint32_t v;
    H264_TRY(h264_read_ue(ctx, r, "sub_mb_type", 12, &v));
    // Larger codes become H264_SMB_INVALID, which the check below refuses, so later table lookups
    // by sub type stay within the P entries.
    mb->sub_mb_type[i] = v <= H264_SMB_P_L0_4x4 ? static_cast<int>(v) : H264_SMB_INVALID;
  }
  // Sub types of B slices: the rest of the syntax is not read.
  for (int i = 0; i < 4; i++)
    if (mb->sub_mb_type[i] > H264_SMB_P_L0_4x4) return h264_refuse_list1(ctx);
  uint8_t l0[4], l1[4];
  memset(l0, default_motion_prediction(ctx), 4);
  memset(l1, default_motion_prediction(ctx), 4);
  if (reads_motion_prediction(ctx))
    for (int i = 0; i < 4; i++) l0[i] = static_cast<uint8_t>(h264_read1(r));
  keep_motion_prediction(ctx, mb, l0, l1);
  const int max = ctx->cur_pic->cur_slice->num_ref_idx_l0_active_minus1;
  // The ref0 type itself says that all four indices are 0, so none are read even when several
  // references are active.
  if (mb_type == H264_MB_P_8x8ref0 || max <= 0) {
    h264_zero_ref_idx_l0(ctx, mb, 4);
  } else {
    for (int i = 0; i < 4; i++) {
      mb->ref_idx_l0[i] = 0;
      if (!l0[i]) H264_TRY(h264_read_ref_idx_l0(ctx, r, max, &mb->ref_idx_l0[i]));
    }
  }
  if (ctx->cur_pic->pps.num_ref_idx_l1_default_active_minus1 > 0) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: prediction list 1 not supported.");
    return ERROR_NOT_SUPPORTED;
  }
  // One difference per sub-partition: an 8x8 quarter reads one, a 4x4 quarter four.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < kNumSubMbPartP[mb->sub_mb_type[i]]; j++)
      H264_TRY(h264_read_mvd_l0(ctx, r, mb->mvd_l0[i][j]));
  return ERROR_SUCCESS;
}

// Parses one macroblock and then reconstructs it or drops its data. Optional elements must be
// consumed even when their value is ignored, or everything after them in the slice is misread.
error_code h264_read_macroblock_layer_svc(h264_bits_t *r, h264_decode_context_t *ctx) {
  const uint64_t start_bits = r->pos;
  const h264_svc_state_t &s = ctx->svc;
  h264_picture_ctx_t *pic = ctx->cur_pic;
  const int32_t addr = ctx->curr_mb_addr;
  const bool in_window = h264_svc_in_crop_window(ctx, addr) != 0;
  // Stays 0 outside the crop window, where there is nothing below to infer from, so a macroblock
  // type is read there.
  uint8_t base_mode = 0;
  if (in_window && s.adaptive_base_mode_flag && !pic->pps.entropy_coding_mode_flag)
    base_mode = static_cast<uint8_t>(h264_read1(r));
  else if (in_window)  // not sent: the slice's default stands for it, and encoders rely on that
    base_mode = static_cast<uint8_t>(s.default_base_mode_flag);
  int type;
  if (base_mode)
    type = ctx->slice_type == 2 ? H264_MB_I_BASE_LAYER : H264_MB_P_INFERRED;
  else
    H264_TRY(h264_read_mb_type_cavlc(r, ctx, &type));
  // The prediction readers fill this record, so it has to be begun before them.
  h264_macroblock_t *mb = h264_begin_macroblock_record(ctx, type);
  h264_svc_macroblock_t *smb = mb->svc_mb;
  if (enhancement(ctx)) reset_svc_mb(ctx, smb, base_mode, default_motion_prediction(ctx));
  if (!base_mode && type == H264_MB_I_PCM) {
    H264_PARSE_LOG(ctx, "H264 syntax error: PCM macroblocks not supported.");
    return ERROR_NOT_SUPPORTED;
  }

  const h264_pps_t &pps = pic->pps;
  // A single split quarter clears this, and then no transform size bit is expected after the coded
  // block pattern. Types other than 8x8 leave it true.
  bool no_sub_8x8_smaller = true;
  if (!base_mode) {
    if (type == H264_MB_P_8x8 || type == H264_MB_P_8x8ref0) {
      H264_TRY(h264_read_sub_mb_pred_svc(r, ctx, type));
      for (int i = 0; i < 4; i++) no_sub_8x8_smaller &= mb->sub_mb_type[i] == H264_SMB_P_L0_8x8;
    } else {
      // transform_size_8x8_flag: 4x4 transforms only, the flag is ignored.
      if (type == H264_MB_I_NxN && pps.transform_8x8_mode_flag) h264_read1(r);
      H264_TRY(h264_read_mb_pred_svc(r, ctx, type));
    }
  }
  const int mode = mb->pred_mode;
  const bool intra_kind = mode == H264_MB_PPM_INTRA_4X4 || mode == H264_MB_PPM_INTRA_8X8 ||
                          mode == H264_MB_PPM_INTRA_16X16;
  // Ordinary intra macroblocks have no such flag. Layer 0 also takes the bit from the stream,
  // though it is not stored.
  if (ctx->slice_type != 2 && in_window && (base_mode || !intra_kind)) {
    const uint8_t flag = static_cast<uint8_t>(s.adaptive_residual_prediction_flag
                                                  ? h264_read1(r)
                                                  : s.default_residual_prediction_flag);
    if (enhancement(ctx)) smb->residual_prediction_flag = flag;
  }
  const bool i16 = !base_mode && is_intra_16x16(type);
  // An end below the start, such as start 1 and end 0, means the slice carries no coefficients:
  // neither pattern nor QP delta is read.
  if (s.scan_idx_end >= s.scan_idx_start) {
    H264_TRY(h264_read_coded_block_pattern(r, ctx, mb));
    if (enhancement(ctx)) {
      smb->cbp_luma = mb->cbp_luma;
      smb->cbp_chroma = mb->cbp_chroma;
    }
    // I_NxN is left out because its flag was already read before the prediction modes.
    if (!i16 && mb->cbp_luma && pps.transform_8x8_mode_flag &&
        (base_mode || (type != H264_MB_I_NxN && no_sub_8x8_smaller)))
      h264_read1(r);  // transform_size_8x8_flag, ignored
    // Intra 16x16 sends a QP delta even when both patterns are 0.
    if (mb->cbp_luma || mb->cbp_chroma || i16) {
      int32_t delta;
      H264_TRY(h264_read_se(ctx, r, "mb_qp_delta", -52, 52, &delta));
      // QP runs on from macroblock to macroblock and wraps within 0 to 51: 50 with delta 4 gives
      // 106 % 52 = 2, and 1 with delta -3 gives 50. Adding 52 keeps the sum from going negative.
      if (delta != 0) ctx->qp_y = (ctx->qp_y + delta + 52) % 52;
      h264_store_mb_qp(ctx, mb);
      H264_TRY(h264_read_residual_cavlc(r, ctx, base_mode, s.scan_idx_start, s.scan_idx_end));
    } else {
      clear_coefficients(ctx, mb);
    }
  } else {
    mb->cbp_luma = mb->cbp_chroma = 0;
    clear_coefficients(ctx, mb);
  }
  mb->bit_count = static_cast<uint32_t>(r->pos - start_bits);
  // A layer decoded as it is read reconstructs the macroblock now; the
  // coefficients of the others are not kept.
  if (pic->image && s.ref_layer)
    H264_TRY(h264_svc_decode_inter_layer_macroblock(ctx, addr));
  else if (pic->image)
    h264_decode_macroblock(ctx, addr);
  else
    h264_free_macroblock_decode_info(ctx, mb);
  // Moves on only after success. After a failure it still names the previous macroblock, and
  // end_layer_picture treats those from the next one on as errors.
  ctx->last_decoded_mb = addr;
  return ERROR_SUCCESS;
}
