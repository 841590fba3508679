#pragma once
// Neighbouring macroblocks and blocks of frames, the nC of CAVLC blocks,
// and the positions of macroblock partitions.

#include <cstdint>

#include "codecs/video/h264/common/h264_macroblock.h"
#include "codecs/video/h264/common/h264_syntax.h"

struct h264_slice_header_t;

// Residual block kinds of the nC rule.
enum {
  H264_Ce_ChromaDCLevel = 0,
  H264_Ce_ChromaACLevel = 1,
  H264_Ce_Intra16x16DCLevel = 2,
  H264_Ce_Intra16x16ACLevel = 3,
  H264_Ce_CbIntra16x16DCLevel = 4,
  H264_Ce_CrIntra16x16DCLevel = 5,
  H264_Ce_LumaLevel = 6,
  H264_Ce_CrLevel = 7,
};

// Luma 4x4 block index of a block position in 4x4 units, and back.
inline int h264_luma_block(int x4, int y4) { return ((y4 >> 1) * 2 + (x4 >> 1)) * 4 + (y4 & 1) * 2 + (x4 & 1); }
inline int h264_luma_block_x(int blk) { return ((blk >> 2) & 1) * 2 + (blk & 1); }
inline int h264_luma_block_y(int blk) { return (blk >> 3) * 2 + ((blk >> 1) & 1); }

// TotalCoeff of a neighbouring macroblock's block as the nC rule counts it.
inline int h264_neighbour_total_coeff(const h264_macroblock_t *mb, int slot) {
  if (mb->mb_type == H264_MB_I_PCM) return 16;
  if (mb->mb_type == H264_MB_P_SKIP || mb->mb_type == H264_MB_B_SKIP) return 0;
  return mb->total_coeff[slot];
}

void h264_derive_neighbour_mb(const h264_picture_info_t *info, const h264_slice_header_t *slice,
                              bool chroma, int32_t mb_addr, int xn, int yn, int32_t *mb_addr_n,
                              bool *available, int *xw, int *yw);
int h264_cavlc_lookup_nc(const h264_picture_info_t *info, const h264_slice_header_t *slice,
                         h264_macroblock_t *mbs, int32_t mb_addr, int type, int blk, int component,
                         uint8_t **total_coeff);

// coeff_edge_flags of a macroblock from its luma counts and those of its
// left and upper neighbours (null when unavailable): bit 4x + y when block
// (x, y) or the one above holds coefficients, bit 16 + 4x + y for the one to
// its left. Sets nz_valid.
void h264_set_coeff_edge_flags(h264_macroblock_t *mb, const h264_macroblock_t *left, const h264_macroblock_t *up);

// Bit 4x + y of the luma block at (x, y) in 4x4 units, by luma4x4BlkIdx.
inline constexpr uint8_t kLumaColumnBit[16] = {0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15};

// coeff_edge_flags from the luma blocks with coefficients: `own` as bits
// 4x + y, `left` the left neighbour's right column (bit y), `up` the upper
// neighbour's bottom row (bit 4x).
inline uint32_t h264_coeff_edge_flags(uint32_t own, uint32_t left, uint32_t up) {
  // Vertical edge e, row k (bit 4e + k): the block or the one left of it.
  const uint32_t vertical = (own | own << 4 | left) & 0xFFFF;
  // Horizontal edge e, column k (bit 4k + e): the block or the one above.
  const uint32_t horizontal = own | ((own << 1) & 0xEEEE) | up;
  return horizontal | vertical << 16;
}

extern const uint8_t kMbPartWidth[32];
extern const uint8_t kMbPartHeight[32];
extern const uint8_t kLog2MbPartWidth[32];
extern const uint8_t kLog2MbPartHeight[32];
extern const uint8_t kMbPartIndices[32][4];
extern const uint8_t kSubMbPartWidthHeight[17][4];
extern const uint8_t kNumSubMbPartB[13];

void h264_forward_macroblock_partition(int x, int y, int mb_type, const int *sub_mb_type,
                                       int *mb_part_idx, int *sub_mb_part_idx);
int h264_inverse_macroblock_partition(int mb_part_idx, int mb_type, int *x, int *y);
void h264_inverse_sub_macroblock_partition(const h264_macroblock_t *mb, int mb_part_idx,
                                           int sub_mb_part_idx, int *x, int *y);
