#pragma once
// The macroblock layer of I and P slices: macroblock types, prediction
// syntax, coded block patterns, QP deltas and residual blocks, with P_Skip
// runs.

#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h264/common/h264_macroblock.h"
#include "codecs/video/h264/encoder/h264_enc_ctx.h"

// QPc of a chroma component for a luma QP and the PPS's offset (8-bit).
// Inline: every macroblock takes it four times.
inline int8_t h264_enc_chroma_qp(int qp, int offset) {
  int qpi = qp + offset;
  qpi = qpi < 0 ? 0 : qpi > 51 ? 51 : qpi;
  return static_cast<int8_t>(qpi < 30 ? qpi : h264_qp_c_table[qpi - 30]);
}
// The mb_type code of a macroblock type in a slice type (0 for types the
// slice cannot carry).
int h264_encode_mb_type(int mb_type, int slice_type);
// Turns a P-slice macroblock that carries nothing a P_Skip would not into
// P_Skip, at the last written QP; true when it did.
bool h264_check_skip_macroblock(h264_encoder_ctx_t *ctx, int mb_addr);
// The same for a writer of its own (threads code slices side by side).
bool h264_check_skip_macroblock_at(h264_encoder_ctx_t *ctx, int mb_addr, int32_t last_qp);
void h264_write_mb_pred(bitstream_t *bs, const h264_encoder_ctx_t *ctx, const h264_macroblock_t *mb, int mb_addr);
// macroblock_layer of a coded macroblock; records its bits in enc_mbs.
void h264_write_macroblock(bitstream_t *bs, h264_encoder_ctx_t *ctx, int mb_addr);
void h264_write_macroblock_at(bitstream_t *bs, h264_encoder_ctx_t *ctx, int mb_addr, int32_t *last_qp);
// The macroblocks first..end-1 of a slice, with skip runs in P slices
// (no trailing bits).
void h264_write_slice_data(bitstream_t *bs, h264_encoder_ctx_t *ctx, const h264_slice_header_t *slice, int first,
                           int end);
