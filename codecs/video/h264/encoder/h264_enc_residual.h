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
// The luma an inter macroblock codes against: the source, or its temporal
// median where the noise filter is on and takes the (zero) vector. `filtered`
// holds 256 samples.
const uint8_t *h264_inter_luma_source(const h264_encoder_ctx_t *ctx, const image_t *input_pic,
                                      const h264_macroblock_t *mb, int mb_addr, uint8_t *filtered, int *pitch);

// A skip trial: whether an inter macroblock's whole residual against its
// prediction comes to nothing once coded, nearly empty blocks dropped
// (`drop`) as its full coding and the coefficient test after it drop them.
// Nothing is stored: only the answer counts, and a macroblock that keeps a
// residual is coded again at its searched vector.
struct h264_skip_trial_t {
  const uint8_t *luma;  // 16x16 source
  int luma_pitch;
  const uint8_t *chroma[2];  // 8x8 Cb and Cr sources
  int chroma_pitch[2];
  const uint8_t *luma_prediction;
  int luma_prediction_pitch;
  const uint8_t *chroma_prediction[2];  // Cb and Cr
  int chroma_prediction_pitch[2];
  int qp_y, qp_c[2];
  bool drop;
};
typedef bool (*h264_skip_trial_fn)(const h264_skip_trial_t *trial);
bool h264_skip_trial_vanishes_generic(const h264_skip_trial_t *trial);
bool h264_skip_trial_vanishes_avx2(const h264_skip_trial_t *trial);
// Set while the program loads.
extern h264_skip_trial_fn h264_skip_trial_vanishes;
// Chroma of an intra (intra true) or inter macroblock; the prediction holds
// Cb then Cr, each 8x8 at pitch 16, 256 bytes apart. *cbp_chroma becomes 0,
// 1 (DC only) or 2 (AC present).
void h264_transform_encode_chroma(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, bool intra, uint8_t *cbp_chroma, const uint8_t *prediction);
// Intra 16x16 luma: a bit of *cbp_luma per 8x8 block keeping AC levels.
void h264_transform_encode_i16x16(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, uint8_t *cbp_luma, const uint8_t *prediction);
