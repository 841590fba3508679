#include "codecs/video/h264/decoder/h264_neighbours.h"

#include "codecs/video/h264/decoder/h264_decoder.h"

namespace {

int32_t row_of(const h264_picture_info_t *info, int32_t addr) {
  return static_cast<int32_t>((static_cast<int64_t>(addr) * info->width_in_mbs_reciprocal) >> 23);
}

// (v + m) % m without a division for the positions neighbours use: at most
// one block width outside the macroblock.
int wrap(int v, int m) {
  if (v >= 0 && v < m) return v;
  if (v < 0 && v >= -m) return v + m;
  if (v >= m && v < 2 * m) return v - m;
  return (v + m) % m;
}

}  // namespace

void h264_derive_neighbour_mb(const h264_picture_info_t *info, const h264_slice_header_t *slice,
                              bool chroma, int32_t mb_addr, int xn, int yn, int32_t *mb_addr_n,
                              bool *available, int *xw, int *yw) {
  int max_w = chroma ? info->mb_width_c : 16;
  int max_h = chroma ? info->mb_height_c : 16;
  int32_t width = info->width_in_mbs;
  int32_t column = mb_addr - row_of(info, mb_addr) * width;
  int32_t n = -1;
  bool ok = false;
  if (xn >= 0 && xn < max_w && yn >= 0 && yn < max_h) {
    n = mb_addr;
    ok = true;
  } else if (xn < 0 && yn >= 0 && yn < max_h) {
    n = mb_addr - 1;
    ok = column != 0;
  } else if (xn >= 0 && xn < max_w && yn < 0) {
    n = mb_addr - width;
    ok = true;
  } else if (xn >= max_w && yn < 0) {
    n = mb_addr - width + 1;
    ok = column != width - 1;
  } else if (xn < 0 && yn < 0) {
    n = mb_addr - width - 1;
    ok = column != 0;
  }
  if (n != mb_addr) ok = ok && n >= 0 && n >= slice->first_mb_in_slice;
  *mb_addr_n = ok ? n : -1;
  *available = ok;
  *xw = wrap(xn, max_w);
  *yw = wrap(yn, max_h);
}

int h264_cavlc_lookup_nc(const h264_picture_info_t *info, const h264_slice_header_t *slice,
                         h264_macroblock_t *mbs, int32_t mb_addr, int type, int blk, int component,
                         uint8_t **total_coeff) {
  bool luma = type == H264_Ce_Intra16x16DCLevel || type == H264_Ce_Intra16x16ACLevel ||
              type == H264_Ce_LumaLevel;
  int base = component == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC;
  int slot = type == H264_Ce_Intra16x16DCLevel ? H264_BLOCK_LUMA_DC
             : luma                           ? blk
             : type == H264_Ce_ChromaDCLevel  ? H264_BLOCK_CB_DC + component
                                              : base + blk;
  *total_coeff = &mbs[mb_addr].total_coeff[slot];
  if (type == H264_Ce_ChromaDCLevel) return -info->chroma_array_type;
  if (type == H264_Ce_CbIntra16x16DCLevel || type == H264_Ce_CrIntra16x16DCLevel ||
      type == H264_Ce_CrLevel)
    return 0;
  int x, y;
  if (luma) {
    x = h264_luma_block_x(blk) * 4;
    y = h264_luma_block_y(blk) * 4;
  } else {
    if (info->chroma_array_type != 1 && info->chroma_array_type != 2)
      QZ_LOG(DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
             "FAILED: pic_info->chroma_array_type == 1 || pic_info->chroma_array_type == 2 Invalid "
             "chroma_array_type when decoding coeff_token: %d for residual type %d.",
             info->chroma_array_type, type);
    x = (blk & 1) * 4;
    y = (blk >> 1) * 4;
  }
  int n[2] = {0, 0};
  bool has[2] = {false, false};
  for (int side = 0; side < 2; side++) {
    int32_t addr = mb_addr;
    int xw = side == 0 ? x - 1 : x, yw = side == 0 ? y : y - 1;
    // A neighbour inside the macroblock needs no search.
    if (xw >= 0 && yw >= 0)
      has[side] = true;
    else
      h264_derive_neighbour_mb(info, slice, !luma, mb_addr, xw, yw, &addr, &has[side], &xw, &yw);
    if (!has[side]) continue;
    int nslot = luma ? h264_luma_block(xw / 4, yw / 4) : base + (yw / 4) * 2 + xw / 4;
    n[side] = addr == mb_addr ? mbs[addr].total_coeff[nslot] : h264_neighbour_total_coeff(&mbs[addr], nslot);
  }
  if (has[0] && has[1]) return (n[0] + n[1] + 1) >> 1;
  return n[0] + n[1];
}

// Partition tables by macroblock type - 28 (Tables 7-13 and 7-14).
const uint8_t kMbPartWidth[32] = {16, 16, 8, 8, 8, 16, 8, 16, 16, 16, 16, 8, 16, 8, 16, 8,
                                  16, 8,  16, 8, 16, 8, 16, 8, 16, 8, 16, 8, 8, 8, 16, 16};
const uint8_t kMbPartHeight[32] = {16, 8, 16, 8, 8, 16, 8, 16, 16, 16, 8, 16, 8, 16, 8, 16,
                                   8,  16, 8, 16, 8, 16, 8, 16, 8, 16, 8, 16, 8, 8, 16, 16};
const uint8_t kLog2MbPartWidth[32] = {4, 4, 3, 3, 3, 4, 3, 4, 4, 4, 4, 3, 4, 3, 4, 3,
                                      4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 3, 3, 4, 4};
const uint8_t kLog2MbPartHeight[32] = {4, 3, 4, 3, 3, 4, 3, 4, 4, 4, 3, 4, 3, 4, 3, 4,
                                       3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 3, 4, 4};
// Partition index of each 8x8 quadrant by partition shape.
const uint8_t kMbPartIndices[32][4] = {
    {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 0, 0, 0},
    {0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1},
    {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1},
    {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1},
    {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3},
    {0, 0, 0, 0}, {0, 0, 0, 0}};
// Width, height and their logarithms per sub-macroblock type (Tables 7-17, 7-18).
const uint8_t kSubMbPartWidthHeight[17][4] = {
    {8, 8, 3, 3}, {8, 4, 3, 2}, {4, 8, 2, 3}, {4, 4, 2, 2}, {4, 4, 2, 2}, {8, 8, 3, 3},
    {8, 8, 3, 3}, {8, 8, 3, 3}, {8, 4, 3, 2}, {4, 8, 2, 3}, {8, 4, 3, 2}, {4, 8, 2, 3},
    {8, 4, 3, 2}, {4, 8, 2, 3}, {4, 4, 2, 2}, {4, 4, 2, 2}, {4, 4, 2, 2}};
const uint8_t kNumSubMbPartB[13] = {4, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4};

namespace {
bool sub_partitioned(int mb_type) {
  return mb_type == H264_MB_P_8x8 || mb_type == H264_MB_P_8x8ref0 || mb_type == H264_MB_B_8x8;
}
}  // namespace

void h264_forward_macroblock_partition(int x, int y, int mb_type, const int *sub_mb_type,
                                       int *mb_part_idx, int *sub_mb_part_idx) {
  *mb_part_idx = 0;
  *sub_mb_part_idx = 0;
  if (mb_type < H264_MB_P_L0_16x16 || mb_type >= H264_MB_P_INFERRED) return;
  int quadrant = (y / 8) * 2 + x / 8;
  int part = kMbPartIndices[mb_type - H264_MB_P_L0_16x16][quadrant];
  *mb_part_idx = part;
  if (mb_type == H264_MB_B_SKIP || mb_type == H264_MB_B_Direct_16x16) {
    *sub_mb_part_idx = (x % 8) / 4 + 2 * ((y % 8) / 4);
  } else if (sub_partitioned(mb_type)) {
    int sub = sub_mb_type[part];
    if (sub < 0 || sub > H264_SMB_B_BI_4x4) return;
    const uint8_t *wh = kSubMbPartWidthHeight[sub];
    *sub_mb_part_idx = ((y % 8) / wh[1]) * (8 / wh[0]) + (x % 8) / wh[0];
  }
}

int h264_inverse_macroblock_partition(int mb_part_idx, int mb_type, int *x, int *y) {
  int t = mb_type - H264_MB_P_L0_16x16;
  if (t < 0 || t >= 32) t = 0;
  int lw = kLog2MbPartWidth[t], lh = kLog2MbPartHeight[t];
  int per_row = 4 - lw;  // log2 of 16 / width
  *x = (mb_part_idx & ((1 << per_row) - 1)) << lw;
  *y = (mb_part_idx >> per_row) << lh;
  return lh;
}

void h264_inverse_sub_macroblock_partition(const h264_macroblock_t *mb, int mb_part_idx,
                                           int sub_mb_part_idx, int *x, int *y) {
  if (sub_partitioned(mb->mb_type)) {
    int sub = mb->sub_mb_type[mb_part_idx];
    if (sub >= 0 && sub <= H264_SMB_B_BI_4x4) {
      const uint8_t *wh = kSubMbPartWidthHeight[sub];
      int per_row = 3 - wh[2];
      *x = (sub_mb_part_idx & ((1 << per_row) - 1)) << wh[2];
      *y = (sub_mb_part_idx >> per_row) << wh[3];
      return;
    }
  }
  *x = 4 * (sub_mb_part_idx % 2);
  *y = 4 * (sub_mb_part_idx / 2);
}

namespace {

// Luma blocks with coefficients as a column-major bit matrix: bit 4x + y
// for the block at (x, y) in 4x4 units.
uint32_t nonzero_columns(const h264_macroblock_t *mb) {
  uint32_t bits = 0;
  for (int i = 0; i < 16; i++) bits |= static_cast<uint32_t>(mb->total_coeff[i] != 0) << kLumaColumnBit[i];
  return bits;
}

}  // namespace

void h264_set_coeff_edge_flags(h264_macroblock_t *mb, const h264_macroblock_t *left, const h264_macroblock_t *up) {
  if (up && up->mb_type == H264_MB_P_SKIP) up = nullptr;
  if (left && left->mb_type == H264_MB_P_SKIP) left = nullptr;
  // Edge 0 looks at the left neighbour's last column and the upper one's last row.
  mb->coeff_edge_flags = h264_coeff_edge_flags(nonzero_columns(mb), left ? nonzero_columns(left) >> 12 : 0,
                                               up ? (nonzero_columns(up) >> 3) & 0x1111 : 0);
  mb->nz_valid = true;
}
