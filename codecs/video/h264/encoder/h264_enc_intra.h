#pragma once
// Intra analysis of one macroblock: the best intra 16x16 and chroma modes by
// SAD plus a lambda-weighted mode weight, and intra 4x4 coding, which codes
// and reconstructs block by block and stops once its cost reaches a bound.
// Neighbours come from the not yet deblocked reconstruction; the encoder
// record's src, rec and intra_avail must be set.

#include <array>
#include <cstdint>

struct h264_encoder_ctx_t;

// Rate weight of intra 4x4 modes by QP.
extern const std::array<uint8_t, 52> h264_lambda_intra_4x4;

struct h264_intra16_result_t {
  int mode;  // H264_INTRA16X16_PRED_MODE_*
  int sad;
  int cost;
};

// Reads only.
void h264_analyse_intra16x16(const h264_encoder_ctx_t *ctx, int mb_addr, h264_intra16_result_t *result);
// The best chroma mode; intra_chroma_pred_mode is left at the last one tried.
int h264_analyse_intra_chroma(h264_encoder_ctx_t *ctx, int mb_addr);
// The total cost of intra 4x4 coding, or 2^31 - 1 once the running cost
// reaches bound (the blocks coded so far stay coded). A complete run leaves
// the luma coded and reconstructed and sets cbp_luma.
int h264_analyse_intra4x4(h264_encoder_ctx_t *ctx, int mb_addr, int bound);
