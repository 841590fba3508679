#pragma once
// Macroblock mode decision and coding: for each macroblock the choice among
// skip-like coding, 16x16 inter prediction with motion search, intra 16x16
// and intra 4x4, then prediction, forward transform and the decoder's own
// reconstruction into the picture being built.

#include <cstdint>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_me.h"

// The full decision and coding of macroblock mb_addr; its left and upper
// neighbours must be finished.
void h264_encode_macroblock(h264_encoder_ctx_t *ctx, int mb_addr);
// The cheapest coding, without analysis (a slice's output running short).
void h264_encode_macroblock_trivial(h264_encoder_ctx_t *ctx, int mb_addr);

// The zero-vector SAD (luma and both chroma) against reference 0 into the
// encoder record; 65535 without a reference.
void h264_initial_macroblock_sad(h264_encoder_ctx_t *ctx, int mb_addr);
// The 16x16 vector predictor and the P_Skip vector, every inter neighbour
// read as one 16x16 partition of reference 0.
void h264_pred_luma_motion_vector_fast(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int mb_addr,
                                       int16_t mvp[2], int16_t pskip_mv[2]);
// An inter prediction kept for a later coding at the same vector.
struct h264_inter_prediction_t {
  alignas(16) uint8_t luma[256];
  alignas(16) uint8_t chroma[512];  // Cb then Cr at pitch 16
  int16_t mv[2];
  bool made;
};
// True when the macroblock is now coded at the skip vector without residual;
// otherwise the trial's prediction is left in *kept when given.
bool h264_try_pskip(h264_encoder_ctx_t *ctx, int mb_addr, const int16_t pskip_mv[2],
                    h264_inter_prediction_t *kept = nullptr);
// Codes the macroblock at mv without residual.
void h264_zero_transform_macroblock_inter16x16(h264_encoder_ctx_t *ctx, int mb_addr, const int16_t mv[2]);
// Codes the macroblock at the searched vector, with a kept prediction where
// it was made at that vector (the motion record still holding it).
void h264_predict_and_transform_macroblock_inter16x16(h264_encoder_ctx_t *ctx, int mb_addr,
                                                      const h264_me_result_t *me,
                                                      h264_inter_prediction_t *kept = nullptr);
// Intra 16x16 with the prediction mode held in mb_type.
void h264_predict_and_transform_macroblock_intra16x16(h264_encoder_ctx_t *ctx, int mb_addr);
// The chroma of an intra 4x4 macroblock (its luma is coded by the analysis).
void h264_predict_and_transform_macroblock_intra4x4(h264_encoder_ctx_t *ctx, int mb_addr);
// True when the quantised inter residual is cheap enough to drop.
bool h264_try_coeff_threshold(const h264_macroblock_t *mb);
// The 16x16 luma prediction and the two 8x8 chroma ones (pitch 16, Cr 256
// bytes after Cb) into the reconstruction at the macroblock.
void h264_copy_pred_to_picture(h264_picture_ctx_t *pic, int mb_addr, const uint8_t *luma_pred,
                               const uint8_t *chroma_pred);
// The temporal median of the macroblock's luma over the last three input
// pictures into output (pitch 16); true when it is to be used.
bool h264_median_filter_temporal_mb(const h264_encoder_ctx_t *ctx, int mb_addr, uint8_t *output,
                                    const h264_macroblock_t *mb);
// The intra 16x16 mb_type of a prediction mode and coded block patterns.
int h264_encode_intra16x16_mode(int mode, int cbp_luma, int cbp_chroma);

// P_Skip is never worth it below this zero-vector SAD, by QP.
extern const int32_t h264_pskip_threshold[52];
