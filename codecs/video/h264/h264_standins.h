#pragma once
// Calls into the decoder's later stages (SEI, feedback).
// Until those land they are least stand-ins that record what they got.

#include "codecs/video/h264/h264_decoder.h"
#include "codecs/video/h264/h264_reconstruct.h"

error_code h264_read_sei_rbsp(h264_bits_t *reader, h264_decode_context_t *ctx);
error_code h264_decoder_post_frame_rtcp(h264_decode_context_t *ctx, error_code code,
                                        uint8_t *buffer, int *length);
