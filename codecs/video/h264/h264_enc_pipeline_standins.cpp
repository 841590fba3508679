// Stand-ins for the macroblock decision until it lands: every macroblock is
// intra 16x16 DC in IDR pictures and the P_Skip vector with its residual in
// P pictures, reconstructed through the decoder's own predictors and
// inverse transforms. Weak, so the real decision replaces them.

#include "codecs/video/h264/h264_cavlc.h"
#include "codecs/video/h264/h264_enc_mode.h"
#include "codecs/video/h264/h264_enc_residual.h"
#include "codecs/video/h264/h264_inter_pred.h"
#include "codecs/video/h264/h264_interpolate.h"
#include "codecs/video/h264/h264_intra_pred.h"
#include "codecs/video/h264/h264_reconstruct.h"

namespace {

// The sum is clamped to 0..51; below 30 it is the chroma QP itself, from 30 on it indexes the
// table. QP 28 with offset 3 gives 31 and reads entry 1; the highest entry read is 21.
int8_t chroma_qp(int qp, int offset) {
  int qpi = qp + offset;
  qpi = qpi < 0 ? 0 : qpi > 51 ? 51 : qpi;
  return static_cast<int8_t>(qpi < 30 ? qpi : h264_qp_c_table[qpi - 30]);
}

// Clears what an earlier picture left in the macroblock and sets its QPs, taking luma from rate
// control when it has a callback and from ctx->qp otherwise. Both coding paths must begin here.
h264_macroblock_t *start(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  const int qp = ctx->rc.get_mb_qp ? ctx->rc.get_mb_qp(&ctx->rc, mb_addr) : ctx->qp;
  mb->qp_y = static_cast<int8_t>(qp);
  mb->qp_cb = chroma_qp(qp, ctx->pic.pps.chroma_qp_index_offset);
  mb->qp_cr = chroma_qp(qp, ctx->pic.pps.second_chroma_qp_index_offset);
  mb->decode_info = &ctx->mb_decode_info[mb_addr];
  mb->decode_info->coeffs_zeroed = 0;
  mb->nz_valid = false;
  // Blocks that get no residual then read as zeros from one shared block, and their cleared counts
  // add nothing in finish_counts.
  for (const int32_t *&block : mb->decode_info->blocks) block = h264_zero_coeffs_block;
  for (int i = 0; i < H264_BLOCKS; i++) mb->total_coeff[i] = 0;
  return mb;
}

// Totals the coefficient counts and stores the patterns. It has to run after the residual is coded
// and before reconstruction, because it sets coeffs_zeroed, which code_inter tests.
void finish_counts(h264_encoder_ctx_t *ctx, h264_macroblock_t *mb, int mb_addr, uint8_t cbp_luma,
                   uint8_t cbp_chroma) {
  int luma = mb->total_coeff[H264_BLOCK_LUMA_DC], chroma = 0;
  for (int i = 0; i < 16; i++) luma += mb->total_coeff[i];
  for (int i = 0; i < 4; i++) chroma += mb->total_coeff[H264_BLOCK_CB_AC + i] + mb->total_coeff[H264_BLOCK_CR_AC + i];
  chroma += mb->total_coeff[H264_BLOCK_CB_DC] + mb->total_coeff[H264_BLOCK_CR_DC];
  mb->luma_coeff_count = static_cast<int16_t>(luma);
  mb->chroma_coeff_count = static_cast<int16_t>(chroma);
  mb->cbp_luma = cbp_luma;
  mb->cbp_chroma = cbp_chroma;
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  enc.cbp_luma = cbp_luma;
  enc.cbp_chroma = cbp_chroma;
  if (luma + chroma == 0) mb->decode_info->coeffs_zeroed = 1;
  const h264_picture_info_t &info = ctx->pic.pic_info;
  // A neighbour counts only if it lies in the same slice. At width 10 with the slice starting at
  // 5, macroblock 12 has a left neighbour (11) but none above (2). Without a slice, first is the
  // macroblock itself, so it has neither.
  const int first = mb->slice ? mb->slice->first_mb_in_slice : mb_addr;
  const bool has_left = mb_addr % info.width_in_mbs != 0 && mb_addr - 1 >= first;
  const bool has_up = mb_addr - info.width_in_mbs >= first;
  h264_set_coeff_edge_flags(mb, has_up ? mb - info.width_in_mbs : nullptr, has_left ? mb - 1 : nullptr);
}

// Predicts from the rebuilt neighbours in pic->image, codes the difference to the input, then
// rebuilds the macroblock there for later ones to predict from. Macroblocks therefore have to be
// coded in address order.
void code_intra(h264_encoder_ctx_t *ctx, int mb_addr, bool residual) {
  h264_macroblock_t *mb = start(ctx, mb_addr);
  h264_picture_ctx_t *pic = &ctx->pic;
  mb->pred_mode = H264_MB_PPM_INTRA_16X16;
  mb->mb_type = 1 + 2;  // DC; the patterns are added below
  mb->ref_idx_l0[0] = -1;
  for (int i = 0; i < 4; i++) mb->ref_idx[i] = -1;
  mb->decode_info->intra_chroma_pred_mode = 0;
  uint8_t cbp_luma = 0, cbp_chroma = 0;
  if (residual) {
    const h264_picture_info_t &info = pic->pic_info;
    // Divides by the width through a reciprocal scaled by 2^23; the product needs 64 bits. At
    // width 10, address 25 gives row 2 and column 5.
    const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
    const int x = mb_addr - y * info.width_in_mbs;
    image_t *im = pic->image;
    // pred_c holds Cb at 0 and Cr at 256, both with a pitch of 16.
    alignas(16) uint8_t pred[16 * 16], pred_c[16 * 16 * 2];
    h264_predict_intra_16x16_new(pic, mb, mb_addr, im->plane[0] + 16 * y * im->pitch[0] + 16 * x, im->pitch[0],
                                 pred, 16);
    h264_predict_intra_chroma_new(pic, mb, mb_addr, im->plane[1] + 8 * y * im->pitch[1] + 8 * x,
                                  im->plane[2] + 8 * y * im->pitch[2] + 8 * x, im->pitch[1], pred_c,
                                  pred_c + 256, 16);
    h264_transform_encode_i16x16(ctx, ctx->input_pic, mb, mb_addr, &cbp_luma, pred);
    // Intra 16x16 carries all sixteen AC blocks or none.
    if (cbp_luma) cbp_luma = 15;
    h264_transform_encode_chroma(ctx, ctx->input_pic, mb, mb_addr, true, &cbp_chroma, pred_c);
  }
  // Type 1 plus DC mode 2, plus 4 per chroma pattern step, plus 12 with luma AC: chroma 2 and luma
  // 15 give 23, no residual gives 3. Reconstruction comes after this, once type and counts are
  // final.
  mb->mb_type = 1 + 2 + 4 * cbp_chroma + (cbp_luma ? 12 : 0);
  finish_counts(ctx, mb, mb_addr, cbp_luma, cbp_chroma);
  h264_decode_intra_macroblock(pic, mb, mb_addr);
}

// Does no motion search: the vector is the one P_Skip would infer, yet the macroblock is left
// typed as P_L0_16x16, even without residual.
void code_inter(h264_encoder_ctx_t *ctx, int mb_addr, bool residual) {
  h264_macroblock_t *mb = start(ctx, mb_addr);
  h264_picture_ctx_t *pic = &ctx->pic;
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  const h264_picture_info_t &info = pic->pic_info;
  const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  const int x = mb_addr - y * info.width_in_mbs;
  mb->pred_mode = H264_MB_PPM_PRED_L0;
  mb->ref_idx_l0[0] = 0;
  mb->pred_flag_l0_part[0] = 1;
  int flag, ref_idx;
  // The type is P_Skip only while the skip vector is derived; the ordinary predictor below is
  // derived under the 16x16 type.
  mb->mb_type = H264_MB_P_SKIP;
  h264_derive_mv_refidx(pic, mb, mb_addr, 0, 0, 16 * x, 0, 0, 16, 16, &flag, &ref_idx, enc.pskip_mv);
  mb->mb_type = H264_MB_P_L0_16x16;
  h264_pred_luma_motion_vector_slow(pic, mb, mb_addr, 0, 0, enc.mvp, &ref_idx);
  mb->ref_idx_l0[0] = 0;
  // Receives the full vector, not its difference from the predictor, which is kept apart in
  // enc.mvp.
  mb->mvd_l0[0][0][0] = enc.pskip_mv[0];
  mb->mvd_l0[0][0][1] = enc.pskip_mv[1];
  // Luma at 0, Cb at 256 and Cr at 512, all with a pitch of 16.
  alignas(16) uint8_t pred[16 * 48];
  h264_pred_inter_partition_16x16(pic, mb, mb_addr, pred, pred + 256, pred + 512);
  uint8_t cbp_luma = 0, cbp_chroma = 0;
  if (residual) {
    h264_transform_encode_luma_inter(ctx, ctx->input_pic, mb, mb_addr, &cbp_luma, pred);
    h264_transform_encode_chroma(ctx, ctx->input_pic, mb, mb_addr, false, &cbp_chroma, pred + 256);
  }
  finish_counts(ctx, mb, mb_addr, cbp_luma, cbp_chroma);
  image_t *im = pic->image;
  // Without coefficients the prediction already is the reconstruction, so it is copied and the
  // inverse transforms are skipped.
  if (mb->decode_info->coeffs_zeroed) {
    h264_copy_rectangle_u8(pred, 16, im->plane[0] + 16 * y * im->pitch[0] + 16 * x, im->pitch[0], 16, 16);
    h264_copy_rectangle_u8(pred + 256, 16, im->plane[1] + 8 * y * im->pitch[1] + 8 * x, im->pitch[1], 8, 8);
    h264_copy_rectangle_u8(pred + 512, 16, im->plane[2] + 8 * y * im->pitch[2] + 8 * x, im->pitch[2], 8, 8);
    return;
  }
  h264_transform_decode_inter_luma(pic, mb, mb_addr, pred);
  h264_transform_decode_chroma_internal(pic, mb, mb_addr, pred + 256);
}

}  // namespace

__attribute__((weak)) void h264_encode_macroblock(h264_encoder_ctx_t *ctx, int mb_addr) {
  if (ctx->is_idr)
    code_intra(ctx, mb_addr, true);
  else
    code_inter(ctx, mb_addr, true);
}

// With no residual all counts stay zero, so coeffs_zeroed is set, and the input picture is not
// read at all.
__attribute__((weak)) void h264_encode_macroblock_trivial(h264_encoder_ctx_t *ctx, int mb_addr) {
  if (ctx->is_idr)
    code_intra(ctx, mb_addr, false);
  else
    code_inter(ctx, mb_addr, false);
}
