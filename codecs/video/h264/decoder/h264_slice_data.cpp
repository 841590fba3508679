// Slice data and the macroblock layer of CAVLC I and P slices.

#include <cstring>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "codecs/video/h264/decoder/h264_ref_pics.h"
#include "codecs/video/h264/decoder/h264_slice_data_parts.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_layer_ops.h"

namespace {

constexpr int kMvdLimit = 16384;

bool is_intra_16x16(int type) { return type >= H264_MB_I_16x16_FIRST && type <= H264_MB_I_16x16_LAST; }

// The left (A) and upper (B) macroblocks when they belong to the slice.
struct neighbours {
  const h264_macroblock_t *a;
  const h264_macroblock_t *b;
};

neighbours find_neighbours(const h264_decode_context_t *ctx) {
  const h264_picture_info_t &info = ctx->pic_info;
  int32_t addr = ctx->curr_mb_addr;
  int32_t first = ctx->first_mb_in_slice;
  int32_t row = static_cast<int32_t>((static_cast<int64_t>(addr) * info.width_in_mbs_reciprocal) >> 23);
  const h264_macroblock_t *mbs = ctx->cur_pic->macroblocks;
  neighbours n{nullptr, nullptr};
  if (addr != row * info.width_in_mbs && first < addr) n.a = &mbs[addr - 1];
  if (addr - info.width_in_mbs >= first) n.b = &mbs[addr - info.width_in_mbs];
  return n;
}

int block_nc(h264_decode_context_t *ctx, int type, int blk, int component) {
  uint8_t *entry;
  h264_picture_ctx_t *pic = ctx->cur_pic;
  return h264_cavlc_lookup_nc(&ctx->pic_info, pic->cur_slice, pic->macroblocks, ctx->curr_mb_addr,
                              type, blk, component, &entry);
}

// The TotalCoeff values nC looks at, gathered once per macroblock: the
// block's own counts as they are read, then the left neighbour's right
// column and the upper neighbour's bottom row. An unavailable neighbour
// reads kNoNeighbour, so that the sum of two entries alone gives nC.
constexpr uint8_t kNoNeighbour = 64;

int nc_of(int left, int up) {
  const int sum = left + up;
  return sum < kNoNeighbour ? (sum + 1) >> 1 : sum & 31;
}

// Luma: own blocks 0..15, left column 16..19, upper row 20..23.
struct luma_nc_layout {
  uint8_t left[16], up[16];
  constexpr luma_nc_layout() : left{}, up{} {
    for (int blk = 0; blk < 16; blk++) {
      const int x = ((blk >> 2) & 1) * 2 + (blk & 1), y = (blk >> 3) * 2 + ((blk >> 1) & 1);
      left[blk] = static_cast<uint8_t>(x ? luma_block_at(x - 1, y) : 16 + y);
      up[blk] = static_cast<uint8_t>(y ? luma_block_at(x, y - 1) : 20 + x);
    }
  }
  static constexpr int luma_block_at(int x, int y) { return ((y >> 1) * 2 + (x >> 1)) * 4 + (y & 1) * 2 + (x & 1); }
};
constexpr luma_nc_layout kLumaNc;
// Neighbour slots of the left column and the upper row, luma then chroma.
constexpr uint8_t kLumaRightColumn[4] = {5, 7, 13, 15};
constexpr uint8_t kLumaBottomRow[4] = {10, 11, 14, 15};
constexpr uint8_t kChromaRightColumn[2] = {1, 3};
constexpr uint8_t kChromaBottomRow[2] = {2, 3};

// Whether the edge flags see a neighbour's counts as nC does: PCM counts
// differ, and a B skip is not taken for empty there.
bool edges_as_counted(const h264_macroblock_t *mb) {
  return !mb || (mb->mb_type != H264_MB_I_PCM && mb->mb_type != H264_MB_B_SKIP);
}

// The neighbour's kind decided once for its whole edge, as
// h264_neighbour_total_coeff counts it.
[[gnu::always_inline]] inline void gather_edge(uint8_t *out, const h264_macroblock_t *mb, int base,
                                               const uint8_t *slots, int n) {
  if (!mb) {
    memset(out, kNoNeighbour, static_cast<size_t>(n));
  } else if (mb->mb_type == H264_MB_I_PCM) {
    memset(out, 16, static_cast<size_t>(n));
  } else if (mb->mb_type == H264_MB_P_SKIP || mb->mb_type == H264_MB_B_SKIP) {
    memset(out, 0, static_cast<size_t>(n));
  } else {
    for (int i = 0; i < n; i++) out[i] = mb->total_coeff[base + slots[i]];
  }
}

__attribute__((noinline, cold)) error_code block_failed(h264_decode_context_t *ctx, error_code rc,
                                                       const char *what) {
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: failed to parse CAVLC %s residuals.", what);
  return rc;
}

// Inline at every call, so that the block lookup is too.
__attribute__((always_inline)) inline error_code decode_block(h264_decode_context_t *ctx, h264_bits_t *r,
                                                              h264_macroblock_t *mb, int slot, int start,
                                                              int end, int max, int nc, int first,
                                                              const char *what) {
  h264_decode_info_t *info = mb->decode_info;
  const int32_t *block;
  error_code rc = h264_cavlc_decode_coeffs(r, start, end, max, nc, &mb->total_coeff[slot], &block,
                                           info->coeffs[slot], first);
  if (rc != ERROR_SUCCESS) return block_failed(ctx, rc, what);
  // Readers take a block's pointer only where its count is not 0, so the
  // table's lines are written (and cross to a worker) only for coded blocks.
  if (mb->total_coeff[slot] != 0) info->blocks[slot] = block;
  return ERROR_SUCCESS;
}

void zero_block(h264_macroblock_t *mb, int slot) { mb->total_coeff[slot] = 0; }

// QPc of qPI from -60 to 63 (QPY from -48 and offsets of +-12), qPI
// clamped to 51 only: QPc is qPI itself below 30, so the lower clamp is
// a maximum taken afterwards. Saves the clamps of every skipped macroblock.
struct chroma_qp_table {
  int8_t qpc[124];
  chroma_qp_table() : qpc{} {
    for (int qpi = -60; qpi <= 63; qpi++) {
      const int clamped = qpi > 51 ? 51 : qpi;
      qpc[qpi + 60] = static_cast<int8_t>(clamped < 30 ? clamped : h264_qp_c_table[clamped - 30]);
    }
  }
};
const chroma_qp_table kChromaQp;

int8_t chroma_qp(const h264_decode_context_t *ctx, int qp_y, int offset) {
  const int low = -6 * ctx->pic_info.bit_depth_chroma_minus8;
  const int qpi = qp_y + offset;
  if (qpi < -60 || qpi > 63) return static_cast<int8_t>(qpi < low ? low : h264_qp_c_table[21]);
  const int qpc = kChromaQp.qpc[qpi + 60];
  return static_cast<int8_t>(qpc < low ? low : qpc);
}

void store_qp(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  const h264_pps_t &pps = ctx->cur_pic->pps;
  mb->qp_y = static_cast<int8_t>(ctx->qp_y);
  mb->qp_cb = chroma_qp(ctx, ctx->qp_y, pps.chroma_qp_index_offset);
  mb->qp_cr = chroma_qp(ctx, ctx->qp_y, pps.second_chroma_qp_index_offset);
}

void check_reference(h264_decode_context_t *ctx, int index) {
  const h264_ref_pic_t *ref = ctx->cur_pic->cur_slice->ref_pic_list0[index];
  if (!ref || ref->error) ctx->cur_pic->bad = true;
}

// ref_idx_l0: te(v) with one other index, else ue(v), at most `max`.
error_code read_ref_idx(h264_decode_context_t *ctx, h264_bits_t *r, int max, int *out) {
  uint32_t value;
  if (max == 1) {
    value = h264_read_te1(r);
  } else {
    H264_TRY(h264_read_ue(ctx, r, "ref_idx_l0", UINT32_MAX - 1, &value));
  }
  if (value > static_cast<uint32_t>(max)) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: %d out of range (0-%d)",
                   static_cast<int>(value), max);
    return ERROR_SYNTAX;
  }
  *out = static_cast<int>(value);
  check_reference(ctx, *out);
  return ERROR_SUCCESS;
}

error_code read_mvd(h264_decode_context_t *ctx, h264_bits_t *r, int16_t *out) {
  for (int c = 0; c < 2; c++) {
    int32_t v;
    H264_TRY(h264_read_se(ctx, r, "mvd_l0", -kMvdLimit, kMvdLimit, &v));
    out[c] = static_cast<int16_t>(v);
  }
  return ERROR_SUCCESS;
}

error_code list0_only(h264_decode_context_t *ctx) {
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: only prediction list 0 is supported.");
  return ERROR_NOT_SUPPORTED;
}

void all_refs_zero(h264_decode_context_t *ctx, h264_macroblock_t *mb, int parts) {
  for (int i = 0; i < parts; i++) mb->ref_idx_l0[i] = 0;
  check_reference(ctx, 0);
}

error_code transform_8x8_refused(h264_decode_context_t *ctx) {
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: transform_size_8x8_flag not supported.");
  return ERROR_NOT_SUPPORTED;
}

[[gnu::always_inline]] inline error_code read_residual_chroma(h264_bits_t *r, h264_decode_context_t *ctx,
                                                              h264_macroblock_t *mb, const neighbours &n, int start,
                                                              int end) {
  if (start == 0 && (mb->cbp_chroma & 3)) {
    for (int slot : {H264_BLOCK_CB_DC, H264_BLOCK_CR_DC}) {
      H264_TRY(decode_block(ctx, r, mb, slot, 0, 3, 4, -1, 0, "chroma DC"));
      mb->chroma_coeff_count = static_cast<int16_t>(mb->chroma_coeff_count + mb->total_coeff[slot]);
    }
  } else {
    zero_block(mb, H264_BLOCK_CB_DC);
    zero_block(mb, H264_BLOCK_CR_DC);
  }
  const bool ac = end > 0 && (mb->cbp_chroma & 2);
  // 4:2:0 keeps its counts at hand; other formats take the general rule.
  const bool gathered = ctx->pic_info.chroma_array_type == 1;
  for (int base : {H264_BLOCK_CB_AC, H264_BLOCK_CR_AC}) {
    if (!ac) {
      for (int i = 0; i < 4; i++) zero_block(mb, base + i);
      continue;
    }
    // Own blocks 0..3, left column 4..5, upper row 6..7.
    uint8_t counts[8];
    if (gathered) {
      gather_edge(counts + 4, n.a, base, kChromaRightColumn, 2);
      gather_edge(counts + 6, n.b, base, kChromaBottomRow, 2);
    }
    for (int i = 0; i < 4; i++) {
      const int slot = base + i;
      const int nc = gathered ? nc_of(counts[i & 1 ? i - 1 : 4 + (i >> 1)], counts[i & 2 ? i - 2 : 6 + (i & 1)])
                              : block_nc(ctx, H264_Ce_ChromaACLevel, i, base == H264_BLOCK_CR_AC);
      H264_TRY(decode_block(ctx, r, mb, slot, start > 0 ? start - 1 : 0, end - 1, 15, nc, 1, "chroma AC"));
      counts[i] = mb->total_coeff[slot];
      mb->chroma_coeff_count = static_cast<int16_t>(mb->chroma_coeff_count + mb->total_coeff[slot]);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

void h264_reset_coeffs(h264_picture_ctx_t *picture, int32_t mb_addr) {
  h264_macroblock_t *mb = &picture->macroblocks[mb_addr];
  memset(mb->total_coeff, 0, 48);
  mb->nz_valid = false;
}

namespace {

[[gnu::always_inline]] inline error_code read_residual_luma(h264_bits_t *r, h264_decode_context_t *ctx,
                                                            const neighbours &n, int flag, int start, int end) {
  h264_macroblock_t *mb = &ctx->cur_pic->macroblocks[ctx->curr_mb_addr];
  uint8_t counts[24];
  gather_edge(counts + 16, n.a, 0, kLumaRightColumn, 4);
  gather_edge(counts + 20, n.b, 0, kLumaBottomRow, 4);
  uint32_t own = 0;
  bool i16 = !flag && is_intra_16x16(mb->mb_type);
  if (i16 && start == 0) {
    H264_TRY(decode_block(ctx, r, mb, H264_BLOCK_LUMA_DC, 0, 15, 16, nc_of(counts[16], counts[20]), 0,
                          "luma DC"));
    mb->luma_coeff_count = static_cast<int16_t>(mb->luma_coeff_count + mb->total_coeff[H264_BLOCK_LUMA_DC]);
  } else {
    zero_block(mb, H264_BLOCK_LUMA_DC);
  }
  for (int blk = 0; blk < 16; blk++) {
    // An 8x8 quadrant without coded blocks clears its four counts at once.
    if (!(mb->cbp_luma & (1 << (blk >> 2)))) {
      memset(&mb->total_coeff[blk], 0, 4);
      memset(&counts[blk], 0, 4);
      blk += 3;
      continue;
    }
    const int nc = nc_of(counts[kLumaNc.left[blk]], counts[kLumaNc.up[blk]]);
    if (i16 && end > 0) {
      H264_TRY(decode_block(ctx, r, mb, blk, start > 0 ? start - 1 : 0, end - 1, 15, nc, 1,
                            "luma AC"));
    } else {
      H264_TRY(decode_block(ctx, r, mb, blk, start, end, 16, nc, 0, "luma"));
    }
    counts[blk] = mb->total_coeff[blk];
    own |= static_cast<uint32_t>(counts[blk] != 0) << kLumaColumnBit[blk];
    mb->luma_coeff_count = static_cast<int16_t>(mb->luma_coeff_count + mb->total_coeff[blk]);
  }
  if (!edges_as_counted(n.a) || !edges_as_counted(n.b)) {
    h264_set_coeff_edge_flags(mb, n.a, n.b);
    return ERROR_SUCCESS;
  }
  // The gathered edge counts: an unavailable neighbour (kNoNeighbour) has none.
  uint32_t left = 0, up = 0;
  for (int i = 0; i < 4; i++) {
    left |= static_cast<uint32_t>((counts[16 + i] & 31) != 0) << i;
    up |= static_cast<uint32_t>((counts[20 + i] & 31) != 0) << 4 * i;
  }
  mb->coeff_edge_flags = h264_coeff_edge_flags(own, left, up);
  mb->nz_valid = true;
  return ERROR_SUCCESS;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline error_code read_residual(h264_bits_t *r, h264_decode_context_t *ctx, int flag,
                                                       int start, int end) {
  const neighbours n = find_neighbours(ctx);
  H264_TRY(read_residual_luma(r, ctx, n, flag, start, end));
  h264_macroblock_t *mb = &ctx->cur_pic->macroblocks[ctx->curr_mb_addr];
  H264_TRY(read_residual_chroma(r, ctx, mb, n, start, end));
  if (mb->luma_coeff_count + mb->chroma_coeff_count == 0) mb->decode_info->coeffs_zeroed = 1;
  return ERROR_SUCCESS;
}

// The whole scan of an ordinary macroblock: with its range known, each
// block's choice between the lookup and the general path folds away.
[[gnu::noinline]] error_code read_residual_whole(h264_bits_t *r, h264_decode_context_t *ctx) {
  return read_residual(r, ctx, 0, 0, 15);
}

}  // namespace

error_code h264_read_residual_luma_cavlc(h264_bits_t *r, h264_decode_context_t *ctx, int flag,
                                         int start, int end) {
  return read_residual_luma(r, ctx, find_neighbours(ctx), flag, start, end);
}

error_code h264_read_residual_cavlc(h264_bits_t *r, h264_decode_context_t *ctx, int flag,
                                    int start, int end) {
  return read_residual(r, ctx, flag, start, end);
}

error_code h264_read_mb_pred_cavlc(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_macroblock_t *mb = &ctx->cur_pic->macroblocks[ctx->curr_mb_addr];
  h264_decode_info_t *info = mb->decode_info;
  int mode = mb->pred_mode;
  if (mode == H264_MB_PPM_INTRA_4X4) {
    for (int i = 0; i < 16; i++) {
      // The flag, and the remaining mode when it is 0, from one window.
      const uint32_t bits = h264_peek_bits(r, 4);
      const uint32_t flag = bits >> 3;
      info->prev_intra4x4_pred_mode_flag[i] = static_cast<uint8_t>(flag);
      info->rem_intra4x4_pred_mode[i] = static_cast<uint8_t>(flag ? 0 : bits & 7);
      h264_skip_bits(r, flag ? 1 : 4);
    }
  } else if (mode == H264_MB_PPM_INTRA_8X8) {
    for (int i = 0; i < 4; i++)
      if (!h264_read1(r)) h264_read_bits(r, 3);
  }
  if (mode <= H264_MB_PPM_INTRA_BASE) {
    int chroma = ctx->pic_info.chroma_array_type;
    if (chroma == 1 || chroma == 2) {
      uint32_t v;
      H264_TRY(h264_read_ue(ctx, r, "intra_chroma_pred_mode", 3, &v));
      info->intra_chroma_pred_mode = static_cast<int>(v);
    }
    return ERROR_SUCCESS;
  }
  if (mode == H264_MB_PPM_DIRECT) return ERROR_SUCCESS;
  int parts = h264_num_mb_part_array[mb->mb_type - H264_MB_P_L0_16x16];
  int max = ctx->cur_pic->cur_slice->num_ref_idx_l0_active_minus1;
  if (max <= 0) {
    all_refs_zero(ctx, mb, parts);
  } else {
    for (int i = 0; i < parts; i++)
      if (h264_mb_part_pred_mode[i][mb->mb_type] != H264_MB_PPM_PRED_L1)
        H264_TRY(read_ref_idx(ctx, r, max, &mb->ref_idx_l0[i]));
  }
  for (int i = 0; i < parts; i++) {
    if (h264_mb_part_pred_mode[i][mb->mb_type] != H264_MB_PPM_PRED_L0) return list0_only(ctx);
    H264_TRY(read_mvd(ctx, r, mb->mvd_l0[i][0]));
  }
  return ERROR_SUCCESS;
}

error_code h264_read_sub_mb_pred_cavlc(h264_bits_t *r, h264_decode_context_t *ctx, int mb_type) {
  h264_macroblock_t *mb = &ctx->cur_pic->macroblocks[ctx->curr_mb_addr];
  const h264_slice_header_t *slice = ctx->cur_pic->cur_slice;
  for (int i = 0; i < 4; i++) {
    uint32_t v;
    H264_TRY(h264_read_ue(ctx, r, "sub_mb_type", 12, &v));
    mb->sub_mb_type[i] = v <= H264_SMB_P_L0_4x4 ? static_cast<int>(v) : H264_SMB_INVALID;
  }
  int max = slice->num_ref_idx_l0_active_minus1;
  if (mb_type == H264_MB_P_8x8ref0 || max <= 0) {
    all_refs_zero(ctx, mb, 4);
  } else {
    for (int i = 0; i < 4; i++) H264_TRY(read_ref_idx(ctx, r, max, &mb->ref_idx_l0[i]));
  }
  if (mb_type == H264_MB_P_8x8 && slice->num_ref_idx_l1_active_minus1 != 0) {
    H264_PARSE_LOG(ctx,
                   "H264 bitstream parsing failed: num_ref_idx_l1_active_minus1 %d not supported.",
                   slice->num_ref_idx_l1_active_minus1);
    return ERROR_NOT_SUPPORTED;
  }
  for (int i = 0; i < 4; i++) {
    int sub = mb->sub_mb_type[i];
    if (sub > H264_SMB_P_L0_4x4) return list0_only(ctx);
    for (int j = 0; j < kNumSubMbPartP[sub]; j++) H264_TRY(read_mvd(ctx, r, mb->mvd_l0[i][j]));
  }
  return ERROR_SUCCESS;
}

namespace {

// With `keep_pcm` an I_PCM type is handed back for the caller to refuse.
error_code read_mb_type(h264_bits_t *r, h264_decode_context_t *ctx, int *out, bool keep_pcm) {
  uint32_t raw;
  H264_TRY(h264_read_ue(ctx, r, "mb_type", 59, &raw));
  int slice_type = ctx->slice_type;
  int type = h264_get_mb_type_name(static_cast<int>(raw), slice_type);
  bool p = slice_type == 0 || slice_type == 3;
  const int first_refused = keep_pcm ? H264_MB_I_PCM + 1 : H264_MB_I_PCM;
  if (slice_type > 4 || slice_type == 1 || slice_type == 4 ||
      (type >= first_refused && type <= H264_MB_SI) || type > H264_MB_P_SKIP || (p && raw > 30)) {
    H264_PARSE_LOG(ctx, "H264 syntax error: unsupported macroblock type %d (from raw type %d).",
                   type, static_cast<int>(raw));
    return ERROR_SYNTAX;
  }
  if (slice_type == 2 && type >= H264_MB_SI) {
    H264_PARSE_LOG(ctx, "H264 syntax error: unsupported macroblock type %d in slice %d.", type,
                   slice_type);
    return ERROR_SYNTAX;
  }
  *out = type;
  return ERROR_SUCCESS;
}

error_code read_cbp(h264_bits_t *r, h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  if (is_intra_16x16(mb->mb_type)) {
    int t = mb->mb_type - 1;
    mb->cbp_chroma = static_cast<uint8_t>((t / 4) % 3);
    mb->cbp_luma = t >= 12 ? 15 : 0;
    return ERROR_SUCCESS;
  }
  uint32_t code;
  H264_TRY(h264_read_ue(ctx, r, "coded_block_pattern", 256, &code));
  int chroma = ctx->pic_info.chroma_array_type;
  uint32_t limit = chroma == 1 || chroma == 2 ? 47 : 15;
  if (code > limit) {
    H264_PARSE_LOG(ctx, "H264 syntax error: invalid unmapped CBP: %d", static_cast<int>(code));
    return ERROR_SYNTAX;
  }
  int column = mb->pred_mode == H264_MB_PPM_INTRA_4X4 || mb->pred_mode == H264_MB_PPM_INTRA_8X8 ? 0 : 1;
  uint8_t cbp = limit == 47 ? h264_me_cbp_420[code][column] : h264_me_cbp_mono[code][column];
  mb->cbp_luma = cbp & 15;
  mb->cbp_chroma = static_cast<uint8_t>(cbp >> 4);
  return ERROR_SUCCESS;
}

}  // namespace

error_code h264_read_macroblock_layer_cavlc(h264_bits_t *r, h264_decode_context_t *ctx) {
  uint64_t start_bits = r->pos;
  int type;
  H264_TRY(read_mb_type(r, ctx, &type, false));
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_macroblock_t *mb = h264_begin_macroblock_record(ctx, type);
  const h264_pps_t &pps = pic->pps;
  bool no_sub_8x8_smaller = true;
  if (type == H264_MB_P_8x8 || type == H264_MB_P_8x8ref0) {
    H264_TRY(h264_read_sub_mb_pred_cavlc(r, ctx, type));
    for (int i = 0; i < 4; i++) no_sub_8x8_smaller &= mb->sub_mb_type[i] == H264_SMB_P_L0_8x8;
  } else {
    if (type == H264_MB_I_NxN && pps.transform_8x8_mode_flag && h264_read1(r))
      return transform_8x8_refused(ctx);
    H264_TRY(h264_read_mb_pred_cavlc(r, ctx));
  }
  H264_TRY(read_cbp(r, ctx, mb));
  if (mb->cbp_luma && no_sub_8x8_smaller && type != H264_MB_I_NxN && pps.transform_8x8_mode_flag &&
      !is_intra_16x16(type) && h264_read1(r))
    return transform_8x8_refused(ctx);
  if (!is_intra_16x16(type) && mb->cbp_luma == 0 && mb->cbp_chroma == 0) {
    h264_reset_coeffs(pic, ctx->curr_mb_addr);
    mb->decode_info->coeffs_zeroed = 1;
  } else {
    int32_t delta;
    H264_TRY(h264_read_se(ctx, r, "mb_qp_delta", -52, 52, &delta));
    // The record holds the QPs of the unchanged QP_Y already.
    if (delta != 0) {
      ctx->qp_y = (ctx->qp_y + delta + 52) % 52;
      store_qp(ctx, mb);
    }
    H264_TRY(read_residual_whole(r, ctx));
  }
  mb->bit_count = static_cast<uint32_t>(r->pos - start_bits);
  // A scalable stream's layer above may refine these levels.
  if (ctx->svc.mode) h264_layer_ops()->keep_levels(ctx, mb, ctx->curr_mb_addr);
  h264_decode_macroblock(ctx, ctx->curr_mb_addr);
  ctx->last_decoded_mb = ctx->curr_mb_addr;
  return ERROR_SUCCESS;
}

error_code h264_read_slice_data(h264_bits_t *r, h264_decode_context_t *ctx, int svc) {
  if (ctx->slice_data_hook) H264_TRY(ctx->slice_data_hook(ctx, svc));
  h264_picture_ctx_t *pic = ctx->cur_pic;
  const h264_picture_info_t &info = ctx->pic_info;
  if (info.size_in_mbs > ctx->max_macroblocks) return ERROR_SYNTAX;
  bool cabac = pic->pps.entropy_coding_mode_flag != 0;
  if (cabac) h264_skip_bits(r, (8 - (r->pos & 7)) & 7);
  // A scalable layer's macroblocks are only parsed here.
  if (!pic->has_image && !svc) h264_setup_context_picture(ctx, pic);
  int32_t first = ctx->first_mb_in_slice;
  if (first <= ctx->last_decoded_mb && pic->threaded) {
    // Workers may already hold those macroblocks: a slice that goes back is dropped.
    H264_PARSE_LOG(ctx, "H264 slice starts at macroblock %d, already decoded up to %d.", first,
                   ctx->last_decoded_mb);
    pic->bad = true;
    return ERROR_SYNTAX;
  }
  if (first != ctx->last_decoded_mb + 1) {
    h264_deblock_out_of_order(pic, first);
    if (first > ctx->last_decoded_mb + 1) h264_error_macroblocks(ctx, ctx->last_decoded_mb + 1, first - 1);
    pic->bad = true;
  }
  ctx->curr_mb_addr = first;
  bool p_slice = ctx->slice_type == 0 || ctx->slice_type == 3;
  error_code rc = ERROR_SUCCESS;
  const int eager_luma = h264_threads_active(ctx) ? 1 : 0;
  for (bool at_first = true;; at_first = false) {
    if (!svc && ctx->last_decoded_mb + 1 >= pic->deblock_behind_at)
      h264_deblock_rows_behind_now(pic, ctx->last_decoded_mb + 1, eager_luma);
    if (p_slice && !cabac) {
      uint32_t run;
      rc = h264_read_ue(ctx, r, "mb_skip_run", static_cast<uint32_t>(ctx->max_macroblocks - 1), &run);
      if (rc != ERROR_SUCCESS) break;
      int32_t n = static_cast<int32_t>(run);
      if (ctx->curr_mb_addr + n > info.size_in_mbs) {
        H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: skip too big, %d+%d>%d.",
                       ctx->curr_mb_addr, n, info.size_in_mbs);
        rc = ERROR_SYNTAX;
        break;
      }
      if (n > 0) {
        h264_skip_macroblocks(ctx, ctx->curr_mb_addr, n);
        if (svc) h264_layer_ops()->reset_skipped_macroblocks(ctx, ctx->curr_mb_addr, n);
        h264_decode_skip_macroblocks(ctx, ctx->curr_mb_addr, n);
        ctx->last_decoded_mb = ctx->curr_mb_addr + n - 1;
        ctx->curr_mb_addr += n;
      }
      if (!(n == 0 && at_first) && !h264_more_rbsp_data(r)) goto next;
    }
    if (ctx->curr_mb_addr >= info.size_in_mbs) {
      H264_PARSE_LOG(ctx,
                     "H264 bitstream parsing failed: mb_addr=%d invalid, greater than or equal to "
                     "%d.",
                     ctx->curr_mb_addr, info.size_in_mbs);
      rc = ERROR_SYNTAX;
      break;
    }
    if (cabac) {
      rc = ERROR_NOT_SUPPORTED;
      break;
    }
    rc = svc ? h264_layer_ops()->read_macroblock_layer(r, ctx) : h264_read_macroblock_layer_cavlc(r, ctx);
    if (rc != ERROR_SUCCESS) break;
    ctx->curr_mb_addr++;
    if (r->overrun) {
      pic->bad = true;
      H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: went past end of buffer.");
      return ERROR_SYNTAX;
    }
  next:
    if (!h264_more_rbsp_data(r)) {
      if (ctx->curr_mb_addr >= info.size_in_mbs) h264_end_of_frame_init(ctx);
      return ERROR_SUCCESS;
    }
  }
  if (ctx->curr_mb_addr < info.size_in_mbs) {
    h264_macroblock_t *mb = &pic->macroblocks[ctx->curr_mb_addr];
    if (mb->decode_info) h264_free_macroblock_decode_info(ctx, mb);
  }
  pic->bad = true;
  return rc;
}

void h264_store_mb_qp(h264_decode_context_t *ctx, h264_macroblock_t *mb) { store_qp(ctx, mb); }

h264_macroblock_t *h264_begin_macroblock_record(h264_decode_context_t *ctx, int type) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_macroblock_t *mb = &pic->macroblocks[ctx->curr_mb_addr];
  mb->mb_type = type;
  mb->pred_mode = h264_mb_part_pred_mode[0][type];
  mb->slice = pic->cur_slice;
  store_qp(ctx, mb);
  mb->luma_coeff_count = 0;
  mb->chroma_coeff_count = 0;
  h264_alloc_macroblock_decode_info(ctx, mb);
  mb->decode_info->coeffs_zeroed = 0;
  return mb;
}

error_code h264_read_mb_type_cavlc(h264_bits_t *r, h264_decode_context_t *ctx, int *out) {
  return read_mb_type(r, ctx, out, true);
}
error_code h264_read_coded_block_pattern(h264_bits_t *r, h264_decode_context_t *ctx,
                                         h264_macroblock_t *mb) {
  return read_cbp(r, ctx, mb);
}
error_code h264_read_ref_idx_l0(h264_decode_context_t *ctx, h264_bits_t *r, int max, int *out) {
  return read_ref_idx(ctx, r, max, out);
}
error_code h264_read_mvd_l0(h264_decode_context_t *ctx, h264_bits_t *r, int16_t *out) {
  return read_mvd(ctx, r, out);
}
error_code h264_refuse_list1(h264_decode_context_t *ctx) { return list0_only(ctx); }
void h264_zero_ref_idx_l0(h264_decode_context_t *ctx, h264_macroblock_t *mb, int parts) {
  all_refs_zero(ctx, mb, parts);
}
