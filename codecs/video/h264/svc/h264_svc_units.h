#pragma once
// The scalable units as the NAL-unit dispatcher hands them over.

#include "codecs/video/h264/decoder/h264_decoder.h"

// Type 14.
error_code h264_svc_read_prefix_nal_unit(h264_bits_t *reader, h264_decode_context_t *ctx);
// Type 15.
error_code h264_read_subset_seq_parameter_set_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx,
                                                   int *new_picture);
// Type 20.
error_code h264_svc_read_slice(h264_bits_t *reader, h264_decode_context_t *ctx, int *new_picture,
                               int64_t timestamp);
// Sets up the scalable memory when needed, reads the header extension and
// makes its layer's parsing state the decoder's.
error_code h264_svc_enter_unit(h264_bits_t *reader, h264_decode_context_t *ctx);
