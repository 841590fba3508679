#pragma once
// Calls into the decoder's later stages (SEI, scalable syntax, picture
// start and completion, skipped and concealed macroblocks, reconstruction,
// feedback). Until those land they are least stand-ins that record what
// they got.

#include "codecs/video/h264/h264_decoder.h"

error_code h264_read_sei_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_svc_read_prefix_nal_unit(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_svc_read_subset_sps_extension(h264_bits_t *reader, h264_decode_context_t *ctx,
                                              int sps_id);
error_code h264_svc_read_slice(h264_bits_t *reader, h264_decode_context_t *ctx, int *new_picture,
                               int64_t timestamp);
void h264_setup_context_picture(h264_decode_context_t *ctx, h264_picture_ctx_t *picture);
void h264_end_of_frame_init(h264_decode_context_t *ctx);
void h264_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count);
void h264_error_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t last);
void h264_decode_macroblock(h264_decode_context_t *ctx, int32_t mb_addr);
void h264_decode_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count);
void h264_alloc_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb);
void h264_free_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb);
error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *ctx, error_code code,
                                        uint8_t *buffer, int *length);
