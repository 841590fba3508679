#pragma once
// The decode context one decoder owns after init: built in one allocation
// from its configuration, torn down at destroy; plus the decoder's hooks
// into the RTP depacketisers.

#include <cstddef>
#include <cstdint>

#include "codecs/video/h264/decoder/h264_decoder.h"


// The sizes init would allocate; 2 (nothing computed) for a record init refuses.
error_code h264_decode_memory_sizes(const h264_decoder_config_t *config,
                                    h264_decode_memory_sizes_t *out);
// The macroblocks of the largest picture the configuration allows: the
// records each picture context holds in use.
int h264_decoder_macroblock_limit(const h264_decoder_config_t *config);
// On success the record has been moved into the context (and freed).
error_code h264_create_decode_context(h264_decoder_config_t *config, h264_decode_context_t **out);
void h264_destroy_decode_context(h264_decode_context_t *ctx);
// Forgets the stream: the context becomes what init made of the same
// configuration, with the same stream attached, in the same memory, so no
// picture, reference, parameter set or worker state reaches the next
// stream. 2 (nothing done) when a parameter set since init needs memory
// of another layout.
error_code h264_reset_decode_context(h264_decode_context_t *ctx);

void h264_decoder_rtp_init(h264_decode_context_t *ctx);
void h264_decoder_rtp_error_callback(void *decoder, const rtp_header_t *header);
// Copies what may change after init from the live configuration into the
// fields the decoder reads.
void h264_decode_context_apply_config(h264_decode_context_t *ctx);
