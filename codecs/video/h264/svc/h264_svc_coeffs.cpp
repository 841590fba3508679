// Coefficients across layers: the reference layer's levels kept as they
// are parsed, scaled and refined by the layer above, and the residual made
// from the result. Refining before the inverse transform is what makes a
// quality layer's residual differ from the sum of the two layers' own.

#include <cstring>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_math.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

// Block b's levels in scan order (position 0 absent for AC blocks).
void scan_levels(const h264_macroblock_t *mb, int slot, bool ac, int32_t out[16]) {
  const int32_t *block = mb->decode_info->blocks[slot];
  const bool none = mb->decode_info->coeffs_zeroed || block == h264_zero_coeffs_block || mb->total_coeff[slot] == 0;
  for (int k = 0; k < 16; k++) out[k] = none || (ac && k == 0) ? 0 : block[k];
}

int16_t to_level(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The Intra_16x16 DC matrix position (raster over the 4x4 grid of blocks)
// of block b in decoding order.
int dc_position(int b) { return 4 * h264_luma_block_y(b) + h264_luma_block_x(b); }

void scale_intra_16x16_dc(h264_svc_coeffs_t *c, int qp) {
  int32_t levels[16], f[16], dc[16];
  for (int b = 0; b < 16; b++) levels[dc_position(b)] = c->level_luma[b][0];
  h264_svc_hadamard_4x4(levels, f);
  h264_scale_intra_dc_16x16(qp, f, dc);
  for (int b = 0; b < 16; b++) c->scaled_luma[b][0] = dc[dc_position(b)];
}

bool has_levels(const h264_macroblock_t *mb, int slot) {
  return h264_block_levels(mb, slot) != h264_zero_coeffs_block;
}

// A block's levels as parsed, in scan order; the reader reorders them, as
// most kept levels are never read. Position 0 of AC blocks is set by the caller.
void keep_block(const h264_macroblock_t *mb, int slot, int16_t out[16]) {
  if (!has_levels(mb, slot)) {
    memset(out, 0, 16 * sizeof *out);
    return;
  }
  const int32_t *block = mb->decode_info->blocks[slot];
  for (int i = 0; i < 16; i++) out[i] = to_level(block[i]);
}

// Scan to raster order.
void raster(const int16_t scan[16], int16_t out[16]) {
  for (int i = 0; i < 16; i++) out[h264_zigzag_4x4[i]] = scan[i];
}

// Scales the accumulated levels of one block into `scaled`, the DC left
// as it is when `keep_dc`.
void scale_block(const int16_t levels[16], int qp, bool keep_dc, int32_t scaled[16]) {
  int32_t in[16], out[16];
  for (int i = 0; i < 16; i++) in[i] = levels[i];
  h264_svc_scale_4x4(in, qp, keep_dc, out);
  for (int i = keep_dc ? 1 : 0; i < 16; i++) scaled[i] = out[i];
}

void refine_chroma(h264_svc_coeffs_t *c, const h264_macroblock_t *mb, bool level_prediction) {
  for (int comp = 0; comp < 2; comp++) {
    const int qp = comp ? mb->qp_cr : mb->qp_cb;
    int32_t dc[16];
    scan_levels(mb, comp ? H264_BLOCK_CR_DC : H264_BLOCK_CB_DC, false, dc);
    for (int k = 0; k < 4; k++) {
      int16_t *level = c->level_chroma[comp][k];
      int32_t *scaled = c->scaled_chroma[comp][k];
      if (level_prediction)
        memset(scaled, 0, 16 * sizeof *scaled);
      else
        memset(level, 0, 16 * sizeof *level);
      int32_t ac[16];
      scan_levels(mb, (comp ? H264_BLOCK_CR_AC : H264_BLOCK_CB_AC) + k, true, ac);
      level[0] = to_level(level[0] + dc[k]);
      for (int i = 1; i < 16; i++) level[h264_zigzag_4x4[i]] = to_level(level[h264_zigzag_4x4[i]] + ac[i]);
      scaled[0] += h264_svc_chroma_dc_scale(qp) * level[0];
      int32_t out[16] = {};
      scale_block(level, qp, true, out);
      for (int i = 1; i < 16; i++) scaled[i] += out[i];
    }
  }
}

// Conforming streams keep scaled coefficients within 16 bits; hostile
// ones are bounded so that the transforms cannot overflow.
constexpr int32_t kCoeffBound = 1 << 20;

int32_t bounded(int32_t v) { return v < -kCoeffBound ? -kCoeffBound : v > kCoeffBound ? kCoeffBound : v; }

void inverse_block(const int32_t d[16], int16_t *dst, int pitch) {
  int32_t in[16], r[16];
  for (int i = 0; i < 16; i++) in[i] = bounded(d[i]);
  h264_inverse_integer_transform_svc(in, r);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) dst[y * pitch + x] = to_level(r[4 * y + x]);
}

}  // namespace

void h264_svc_keep_levels(h264_decode_context_t *ctx, const h264_macroblock_t *mb, int32_t mb_addr) {
  h264_svc_kept_levels_t *all = h264_svc_kept_levels_memory(ctx);
  if (!all || mb_addr < 0 || mb_addr >= ctx->max_macroblocks || !mb->decode_info) return;
  h264_svc_kept_levels_t *k = &all[mb_addr];
  const h264_decode_info_t *info = mb->decode_info;
  const bool i16 = mb->mb_type >= H264_MB_I_16x16_FIRST && mb->mb_type <= H264_MB_I_16x16_LAST;
  k->picture = ctx->frame_counter + 1;
  k->qp_y = mb->qp_y;
  k->qp_c[0] = mb->qp_cb;
  k->qp_c[1] = mb->qp_cr;
  k->category = mb->mb_type == H264_MB_I_PCM ? 4 : i16 ? 3 : 1;
  k->intra_chroma_pred_mode = static_cast<uint8_t>(info->intra_chroma_pred_mode);
  // Kept for every macroblock of every base picture: most have no levels.
  k->empty = info->coeffs_zeroed != 0;
  if (k->empty) return;
  for (int b = 0; b < 16; b++) {
    keep_block(mb, b, k->luma[b]);
    if (i16) k->luma[b][0] = 0;
  }
  if (i16 && has_levels(mb, H264_BLOCK_LUMA_DC)) {
    const int32_t *dc = info->blocks[H264_BLOCK_LUMA_DC];
    // Level i of the DC matrix in scan order is the DC of the block at that position.
    for (int i = 0; i < 16; i++) {
      const int at = h264_zigzag_4x4[i];
      k->luma[h264_luma_block(at & 3, at >> 2)][0] = to_level(dc[i]);
    }
  }
  for (int comp = 0; comp < 2; comp++) {
    const int dc_slot = comp ? H264_BLOCK_CR_DC : H264_BLOCK_CB_DC;
    const int32_t *dc = h264_block_levels(mb, dc_slot);
    for (int b = 0; b < 4; b++) {
      keep_block(mb, (comp ? H264_BLOCK_CR_AC : H264_BLOCK_CB_AC) + b, k->chroma[comp][b]);
      k->chroma[comp][b][0] = to_level(dc[b]);
    }
  }
}

void h264_svc_reference_coeffs(h264_decode_context_t *ctx, int32_t ref_addr, h264_svc_coeffs_t *out) {
  memset(out, 0, sizeof *out);
  const h264_svc_kept_levels_t *all = h264_svc_kept_levels_memory(ctx);
  const h264_svc_layer_t *ref = ctx->svc.ref_layer;
  if (!all || !ref || ref_addr < 0 || ref_addr >= ctx->max_macroblocks) return;
  const h264_svc_kept_levels_t *k = &all[ref_addr];
  // Skipped macroblocks leave no record: an older picture's is not theirs.
  if (k->picture != ref->kept_frame_counter + 1 || k->category == 4 || k->empty) return;
  for (int b = 0; b < 16; b++) raster(k->luma[b], out->level_luma[b]);
  for (int comp = 0; comp < 2; comp++)
    for (int b = 0; b < 4; b++) raster(k->chroma[comp][b], out->level_chroma[comp][b]);
  for (int b = 0; b < 16; b++) scale_block(out->level_luma[b], k->qp_y, k->category == 3, out->scaled_luma[b]);
  if (k->category == 3) scale_intra_16x16_dc(out, k->qp_y);
  for (int comp = 0; comp < 2; comp++)
    for (int b = 0; b < 4; b++) {
      scale_block(out->level_chroma[comp][b], k->qp_c[comp], true, out->scaled_chroma[comp][b]);
      out->scaled_chroma[comp][b][0] = h264_svc_chroma_dc_scale(k->qp_c[comp]) * out->level_chroma[comp][b][0];
    }
}

void h264_svc_refine_coeffs(h264_svc_coeffs_t *c, const h264_macroblock_t *mb, int category, bool level_prediction) {
  int32_t levels[16];
  if (category == 3) {
    // Levels parsed as whole 4x4 blocks: each block's first is its DC.
    for (int b = 0; b < 16; b++) {
      if (!level_prediction) memset(c->level_luma[b], 0, sizeof c->level_luma[b]);
      scan_levels(mb, b, false, levels);
      for (int i = 0; i < 16; i++)
        c->level_luma[b][h264_zigzag_4x4[i]] = to_level(c->level_luma[b][h264_zigzag_4x4[i]] + levels[i]);
      scale_block(c->level_luma[b], mb->qp_y, true, c->scaled_luma[b]);
    }
    scale_intra_16x16_dc(c, mb->qp_y);
  } else {
    for (int b = 0; b < 16; b++) {
      scan_levels(mb, b, false, levels);
      h264_svc_refine_4x4(levels, mb->qp_y, level_prediction, c->level_luma[b], c->scaled_luma[b]);
    }
  }
  refine_chroma(c, mb, level_prediction);
}

void h264_svc_construct_residual(const h264_svc_coeffs_t *c, h264_svc_residual_t *out) {
  for (int b = 0; b < 16; b++) {
    inverse_block(c->scaled_luma[b], &out->luma[4 * h264_luma_block_y(b)][4 * h264_luma_block_x(b)], 16);
  }
  for (int comp = 0; comp < 2; comp++) {
    int32_t dc[4], f[4];
    for (int k = 0; k < 4; k++) dc[k] = bounded(c->scaled_chroma[comp][k][0]);
    h264_chroma_dc_hadamard_2x2(dc, f);
    for (int k = 0; k < 4; k++) {
      int32_t d[16];
      memcpy(d, c->scaled_chroma[comp][k], sizeof d);
      d[0] = f[k] >> 5;
      inverse_block(d, &out->chroma[comp][4 * (k >> 1)][4 * (k & 1)], 8);
    }
  }
}

void h264_svc_accumulate_residuals(h264_svc_residual_t *carried, const h264_svc_residual_t *more) {
  int16_t *to = &carried->luma[0][0];
  const int16_t *from = &more->luma[0][0];
  for (size_t i = 0; i < sizeof *carried / sizeof(int16_t); i++) to[i] = h264_svc_accumulate_residual(to[i], from[i]);
}

void h264_svc_add_residual_rect(uint8_t *dst, int dst_pitch, const int16_t *src, int src_pitch, int w, int h) {
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int v = dst[y * dst_pitch + x] + src[y * src_pitch + x];
      dst[y * dst_pitch + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

void h264_svc_add_residual(const h264_svc_residual_t *r, uint8_t *const plane[3], const int pitch[3]) {
  h264_svc_add_residual_rect(plane[0], pitch[0], &r->luma[0][0], 16, 16, 16);
  for (int c = 0; c < 2; c++) h264_svc_add_residual_rect(plane[1 + c], pitch[1 + c], &r->chroma[c][0][0], 8, 8, 8);
}
