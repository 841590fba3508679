#pragma once
// Calls into the decoder's later stages (scalable syntax).
// Until those land they are least stand-ins that record what they got.

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_reconstruct.h"

error_code h264_svc_read_prefix_nal_unit(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_svc_read_subset_sps_extension(h264_bits_t *reader, h264_decode_context_t *ctx,
                                              int sps_id);
error_code h264_svc_read_slice(h264_bits_t *reader, h264_decode_context_t *ctx, int *new_picture,
                               int64_t timestamp);
