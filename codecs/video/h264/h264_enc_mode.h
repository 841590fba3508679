#pragma once
// Per-macroblock coding decisions: the full decision and the forced cheap
// form the slice loop falls back to when a slice runs out of room.

#include "codecs/video/h264/h264_enc_ctx.h"

// Decides and codes macroblock mb_addr completely (prediction, residual and
// reconstruction into pic.image); its left and upper neighbours are done.
void h264_encode_macroblock(h264_encoder_ctx_t *ctx, int mb_addr);
// The cheapest coding without analysis: intra 16x16 DC without residual in
// IDR pictures, the P_Skip vector without residual otherwise.
void h264_encode_macroblock_trivial(h264_encoder_ctx_t *ctx, int mb_addr);
