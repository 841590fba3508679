#include "codecs/video/h264/h264_standins.h"

error_code h264_read_sei_rbsp(h264_bits_t *, h264_decode_context_t *) { return ERROR_SUCCESS; }

error_code h264_read_slice_data(h264_bits_t *, h264_decode_context_t *ctx, int svc) {
  // Stands for a slice that decoded at least its first macroblock.
  ctx->curr_mb_addr = ctx->first_mb_in_slice + 1;
  return ctx->slice_data_hook ? ctx->slice_data_hook(ctx, svc) : ERROR_SUCCESS;
}

error_code h264_svc_read_prefix_nal_unit(h264_bits_t *, h264_decode_context_t *) {
  return ERROR_SUCCESS;
}

error_code h264_svc_read_subset_sps_extension(h264_bits_t *, h264_decode_context_t *, int) {
  return ERROR_NOT_SUPPORTED;
}

error_code h264_svc_read_slice(h264_bits_t *, h264_decode_context_t *, int *, int64_t) {
  return ERROR_NOT_SUPPORTED;
}

void h264_end_of_frame_init(h264_decode_context_t *ctx) {
  if (!ctx->cur_pic) return;
  ctx->pictures_finished++;
  ctx->frame_counter++;
  ctx->cur_pic = nullptr;
  ctx->slice_count = 0;
  ctx->curr_mb_addr = 0;
  ctx->last_decoded_mb = -1;
}

error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *, error_code code, uint8_t *,
                                        int *length) {
  *length = 0;
  return code;
}

void h264_number_ref_pics(h264_decode_context_t *ctx, int32_t, int32_t gap_from, int32_t gap_to,
                          int32_t *filled, bool *lost) {
  *lost = false;
  *filled = 0;
  if (gap_from == gap_to) return;
  int32_t max = ctx->ref_numbering.max_frame_num;
  *filled = ((gap_to - gap_from - 1) % max + max) % max;
}

void h264_initialise_ref_pic_lists(h264_decode_context_t *, h264_slice_header_t *slice) {
  slice->ref_lists_built = 0;
}

void h264_handle_ref_pic_reorder_short_term(h264_decode_context_t *ctx, uint32_t idc,
                                            uint32_t abs_diff_pic_num_minus1, int32_t *pic_num_pred,
                                            int32_t *ref_idx) {
  int32_t max = ctx->ref_numbering.max_frame_num;
  int32_t diff = static_cast<int32_t>(abs_diff_pic_num_minus1) + 1;
  int32_t pred = *pic_num_pred + (idc == 0 ? -diff : diff);
  *pic_num_pred = ((pred % max) + max) % max;
  (*ref_idx)++;
}

void h264_handle_ref_pic_reorder_long_term(h264_decode_context_t *, uint32_t, int32_t *ref_idx) {
  (*ref_idx)++;
}

void h264_finalise_ref_pic_lists(h264_decode_context_t *, h264_slice_header_t *slice) {
  slice->ref_lists_built = 1;
}
