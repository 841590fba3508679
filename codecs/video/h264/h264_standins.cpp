#include "codecs/video/h264/h264_standins.h"

error_code h264_read_sei_rbsp(h264_bits_t *, h264_decode_context_t *) { return ERROR_SUCCESS; }

error_code h264_svc_read_prefix_nal_unit(h264_bits_t *, h264_decode_context_t *) {
  return ERROR_SUCCESS;
}

error_code h264_svc_read_subset_sps_extension(h264_bits_t *, h264_decode_context_t *, int) {
  return ERROR_NOT_SUPPORTED;
}

error_code h264_svc_read_slice(h264_bits_t *, h264_decode_context_t *, int *, int64_t) {
  return ERROR_NOT_SUPPORTED;
}

// No image pool yet: the picture is parsed without samples.
void h264_setup_context_picture(h264_decode_context_t *, h264_picture_ctx_t *picture) {
  picture->has_image = true;
  picture->reconstruction_started = true;
}

void h264_end_of_frame_init(h264_decode_context_t *ctx) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (!pic) return;
  // A new picture may already have activated another set: use this one's size.
  int32_t size = pic->pic_info.size_in_mbs;
  if (ctx->last_decoded_mb + 1 < size && size <= H264_MAX_MACROBLOCKS)
    h264_error_macroblocks(ctx, ctx->last_decoded_mb + 1, size - 1);
  if (pic->idr && !pic->bad) ctx->idr_received = true;
  if (pic->nal_ref_idc != 0) {
    pic->ref_marking.idr = pic->idr;
    pic->ref_marking.image = pic->image;
    pic->ref_marking.error = pic->bad;
    int32_t frame_num = pic->frame_num;
    h264_mark_reference_pictures(&ctx->ref_pics, &pic->kill_list, &pic->ref_marking, &frame_num,
                                 ctx->frame_counter);
  }
  h264_mark_as_not_processing(&ctx->ref_pics, pic->slices, pic->num_slices);
  h264_free_ref_pic_list(&ctx->ref_pics, &pic->kill_list);
  ctx->pictures_finished++;
  ctx->frame_counter++;
  ctx->cur_pic = nullptr;
  ctx->slice_count = 0;
  ctx->curr_mb_addr = 0;
  ctx->last_decoded_mb = -1;
}

void h264_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  for (int32_t a = first; a < first + count; a++) {
    h264_macroblock_t *mb = &pic->macroblocks[a];
    mb->mb_type = H264_MB_P_SKIP;
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    mb->slice = pic->cur_slice;
    mb->decode_info = nullptr;
    mb->nz_valid = false;
    mb->bit_count = 1;
    mb->qp_y = static_cast<int8_t>(ctx->qp_y);
  }
}

void h264_error_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t last) {
  ctx->cur_pic->bad = true;
  if (last < first) return;
  ctx->macroblocks_concealed += static_cast<uint64_t>(last - first + 1);
  ctx->last_decoded_mb = last;
}

void h264_decode_macroblock(h264_decode_context_t *ctx, int32_t mb_addr) {
  ctx->macroblocks_decoded++;
  h264_free_macroblock_decode_info(ctx, &ctx->cur_pic->macroblocks[mb_addr]);
}

void h264_decode_skip_macroblocks(h264_decode_context_t *ctx, int32_t, int32_t count) {
  ctx->macroblocks_skipped += static_cast<uint64_t>(count);
}

void h264_alloc_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  ctx->decode_info_taken = true;
  mb->decode_info = &ctx->decode_info;
}

void h264_free_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  ctx->decode_info_taken = false;
  mb->decode_info = nullptr;
}

error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *, error_code code, uint8_t *,
                                        int *length) {
  *length = 0;
  return code;
}
