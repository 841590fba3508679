// Skipped macroblocks, and concealment of the ones no slice delivered:
// invented macroblocks reconstructed like received ones, so that every
// picture is whole and can serve as a reference.

#include <cstring>

#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"

namespace {

enum conceal_form { CONCEAL_INTRA_DC, CONCEAL_COPY, CONCEAL_INTER };

bool is_intra_slice(int slice_type) { return slice_type % 5 == 2; }

// The list entry decoded most recently; ties go to the lower index.
int most_recent_entry(const h264_slice_header_t *slice) {
  int best = 0;
  int64_t best_counter = -2;
  for (int i = 0; i < 16; i++) {
    const h264_ref_pic_t *e = slice->ref_pic_list0[i];
    int64_t counter = e ? e->frame_counter : -1;
    if (counter < -1) counter = -1;
    if (counter > best_counter) {
      best_counter = counter;
      best = i;
    }
  }
  return best;
}

conceal_form choose_form(h264_decode_context_t *ctx, h264_slice_header_t *slice, int *ref_idx) {
  *ref_idx = 0;
  if (ctx->cur_pic->idr || is_intra_slice(slice->slice_type)) {
    if (ctx->frame_counter < 1) return CONCEAL_INTRA_DC;
    if (!slice->ref_lists_built) {
      h264_initialise_ref_pic_lists(&ctx->ref_pics, 2, slice);
      h264_finalise_ref_pic_lists(&ctx->ref_pics, slice);
    }
  } else if (!slice->ref_lists_built && !(h264_layer_ops() && h264_layer_ops()->is_layer_picture(ctx, ctx->cur_pic))) {
    // The header failed before the list was counted: the entries it held
    // were another picture's, which may be given back while the workers
    // still read them. The list is built as the header would have without
    // a modification.
    h264_initialise_ref_pic_lists(&ctx->ref_pics, 0, slice);
    slice->ref_list_modified = 0;
    h264_finalise_ref_pic_lists(&ctx->ref_pics, slice);
  }
  if (!slice->ref_list_modified) return CONCEAL_COPY;
  *ref_idx = most_recent_entry(slice);
  return *ref_idx == 0 ? CONCEAL_COPY : CONCEAL_INTER;
}

// The fields both invented forms share: no residual at all.
void invent(h264_decode_context_t *ctx, h264_macroblock_t *mb, int type, int pred_mode) {
  mb->slice = ctx->cur_pic->cur_slice;
  h264_store_mb_qp(ctx, mb);
  mb->mb_type = type;
  mb->pred_mode = pred_mode;
  mb->luma_coeff_count = 0;
  mb->chroma_coeff_count = 0;
  memset(mb->total_coeff, 0, 48);
  mb->nz_valid = false;
  mb->coeff_edge_flags = 0;
  mb->cbp_luma = 0;
  mb->cbp_chroma = 0;
  h264_alloc_macroblock_decode_info(ctx, mb);
  mb->decode_info->intra_chroma_pred_mode = 0;
  mb->decode_info->coeffs_zeroed = 1;
}

}  // namespace

void h264_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_slice_header_t *slice = pic->cur_slice;
  const h264_ref_pic_t *ref = slice->ref_pic_list0[0];
  if (!ref || ref->error) pic->bad = true;
  const int32_t end = first + count;
  // The run shares one QP_Y: its chroma QPs are worked out once.
  h264_macroblock_t qps;
  qps.slice = slice;
  h264_store_mb_qp(ctx, &qps);
  for (int32_t a = first < 0 ? 0 : first; a < end && a < ctx->max_macroblocks; a++) {
    h264_macroblock_t *mb = &pic->macroblocks[a];
    mb->slice = slice;
    mb->qp_y = qps.qp_y;
    mb->qp_cb = qps.qp_cb;
    mb->qp_cr = qps.qp_cr;
    mb->bit_count = 1;
    mb->coeff_edge_flags = 0;
    mb->nz_valid = false;
    mb->mb_type = H264_MB_P_SKIP;
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    mb->decode_info = nullptr;
  }
}

namespace {

// Copied macroblocks are skipped ones: reconstructed as a skipped run is,
// by strips of equal vectors, where one at a time each paid the whole
// inter prediction. Counted as decoded, as each was.
void conceal_by_copy(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  h264_skip_macroblocks(ctx, first, count);
  ctx->macroblocks_decoded += static_cast<uint64_t>(count);
  if (ctx->cur_pic->threaded)
    h264_process_skip_macroblocks_deferred(ctx, first, count);
  else
    h264_decode_skip_macroblocks_now(ctx->cur_pic, first, count);
  ctx->curr_mb_addr = ctx->last_decoded_mb = first + count - 1;
}

}  // namespace

void h264_error_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t last) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  pic->bad = true;
  if (last < first) return;
  ctx->macroblocks_concealed += static_cast<uint64_t>(last - first + 1);
  int ref_idx;
  const conceal_form form = choose_form(ctx, pic->cur_slice, &ref_idx);
  // A layer picture without an image is only parsed: a decoder picture set
  // up for it would go to the workers, who would still be writing it after
  // the layer let go of it.
  if (!pic->has_image && !(h264_layer_ops() && h264_layer_ops()->is_layer_picture(ctx, pic))) h264_setup_context_picture(ctx, pic);
  int32_t end = last < pic->pic_info.size_in_mbs ? last : pic->pic_info.size_in_mbs - 1;
  if (end >= ctx->max_macroblocks) end = ctx->max_macroblocks - 1;
  const int32_t start = first < 0 ? 0 : first;
  if (form == CONCEAL_COPY) {
    if (start <= end) conceal_by_copy(ctx, start, end - start + 1);
    return;
  }
  for (int32_t a = start; a <= end; a++) {
    h264_macroblock_t *mb = &pic->macroblocks[a];
    switch (form) {
      case CONCEAL_INTRA_DC:
        invent(ctx, mb, H264_MB_I_16x16_FIRST + 2, H264_MB_PPM_INTRA_16X16);
        break;
      case CONCEAL_COPY:  // concealed as a run above
        break;
      case CONCEAL_INTER:
        invent(ctx, mb, H264_MB_P_L0_16x16, H264_MB_PPM_PRED_L0);
        mb->ref_idx_l0[0] = ref_idx;
        mb->mvd_l0[0][0][0] = 0;
        mb->mvd_l0[0][0][1] = 0;
        mb->pred_flag_l0_part[0] = 1;
        break;
    }
    ctx->curr_mb_addr = a;
    h264_decode_macroblock(ctx, a);
    ctx->last_decoded_mb = a;
  }
}
