#pragma once
// The macroblock-layer pieces that ordinary and scalable slices share.

#include "codecs/video/h264/decoder/h264_decoder.h"

// The current macroblock's record for a parsed mb_type: type, prediction
// mode, slice, QPs and a fresh decode-info record.
h264_macroblock_t *h264_begin_macroblock_record(h264_decode_context_t *ctx, int type);
// mb_type, mapped for the slice type; types the decoder does not take give 13,
// but for I_PCM, which is left to the caller.
error_code h264_read_mb_type_cavlc(h264_bits_t *r, h264_decode_context_t *ctx, int *out);
// coded_block_pattern into cbp_luma and cbp_chroma (from mb_type for Intra_16x16).
error_code h264_read_coded_block_pattern(h264_bits_t *r, h264_decode_context_t *ctx,
                                         h264_macroblock_t *mb);
error_code h264_read_ref_idx_l0(h264_decode_context_t *ctx, h264_bits_t *r, int max, int *out);
error_code h264_read_mvd_l0(h264_decode_context_t *ctx, h264_bits_t *r, int16_t *out);
// The refusal of prediction from list 1.
error_code h264_refuse_list1(h264_decode_context_t *ctx);
// ref_idx_l0 0 for all parts, checking list 0's first entry.
void h264_zero_ref_idx_l0(h264_decode_context_t *ctx, h264_macroblock_t *mb, int parts);
