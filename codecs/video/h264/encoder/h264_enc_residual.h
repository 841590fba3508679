#pragma once
// A macroblock's residual coding: its luma and chroma against their
// prediction, transformed, quantised and stored in the macroblock's
// decode_info as the parser would, with nearly empty blocks dropped.

#include <cstdint>

#include "base/image/image.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"

// Stores a block's quantised levels (count of them, n non-zero) as the
// parser would and points its slot at them; n 0 names the shared zero block.
void h264_enc_store_levels(h264_macroblock_t *mb, int slot, const int16_t *levels, int count, int n);

// Inter luma against a 16x16 prediction at pitch 16; sets bits of
// *cbp_luma (cleared by the caller).
void h264_transform_encode_luma_inter(const h264_encoder_ctx_t *ctx, const image_t *input_pic,
                                      h264_macroblock_t *mb, int mb_addr, uint8_t *cbp_luma,
                                      const uint8_t *prediction);
// The same for a skip trial: false, with the luma half done, as soon as the
// residual is sure to stay (a kept 8x8 block scoring over 5, or any kept
// block without coefficient dropping).
bool h264_transform_encode_luma_skip_trial(const h264_encoder_ctx_t *ctx, const image_t *input_pic,
                                           h264_macroblock_t *mb, int mb_addr, uint8_t *cbp_luma,
                                           const uint8_t *prediction);
// Chroma of an intra (intra true) or inter macroblock; the prediction holds
// Cb then Cr, each 8x8 at pitch 16, 256 bytes apart. *cbp_chroma becomes 0,
// 1 (DC only) or 2 (AC present).
void h264_transform_encode_chroma(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, bool intra, uint8_t *cbp_chroma, const uint8_t *prediction);
// Intra 16x16 luma: a bit of *cbp_luma per 8x8 block keeping AC levels.
void h264_transform_encode_i16x16(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, uint8_t *cbp_luma, const uint8_t *prediction);
