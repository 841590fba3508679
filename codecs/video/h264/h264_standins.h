#pragma once
// Calls into the decoder's later stages (SEI, slice data, scalable syntax,
// picture completion, feedback). Until those land they are least stand-ins
// that record what they got.

#include "codecs/video/h264/h264_decoder.h"

error_code h264_read_sei_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_read_slice_data(h264_bits_t *reader, h264_decode_context_t *ctx, int svc);
error_code h264_svc_read_prefix_nal_unit(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_svc_read_subset_sps_extension(h264_bits_t *reader, h264_decode_context_t *ctx,
                                              int sps_id);
error_code h264_svc_read_slice(h264_bits_t *reader, h264_decode_context_t *ctx, int *new_picture,
                               int64_t timestamp);
void h264_end_of_frame_init(h264_decode_context_t *ctx);
error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *ctx, error_code code,
                                        uint8_t *buffer, int *length);

// Reference-picture bookkeeping: numbering with a frame_num gap reports how
// many frames it filled in; list operations only advance their indices.
void h264_number_ref_pics(h264_decode_context_t *ctx, int32_t frame_num, int32_t gap_from,
                          int32_t gap_to, int32_t *filled, bool *lost);
void h264_initialise_ref_pic_lists(h264_decode_context_t *ctx, h264_slice_header_t *slice);
void h264_handle_ref_pic_reorder_short_term(h264_decode_context_t *ctx, uint32_t idc,
                                            uint32_t abs_diff_pic_num_minus1, int32_t *pic_num_pred,
                                            int32_t *ref_idx);
void h264_handle_ref_pic_reorder_long_term(h264_decode_context_t *ctx, uint32_t long_term_pic_num,
                                           int32_t *ref_idx);
void h264_finalise_ref_pic_lists(h264_decode_context_t *ctx, h264_slice_header_t *slice);
