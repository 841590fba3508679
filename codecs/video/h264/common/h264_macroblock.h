#pragma once
// Parsed macroblock records, the decoder's enumerations and their tables.

#include <cstddef>
#include <cstdint>

struct h264_slice_header_t;

enum {
  H264_MB_I_NxN = 0,
  H264_MB_I_16x16_FIRST = 1,
  H264_MB_I_16x16_LAST = 24,
  H264_MB_I_PCM = 25,
  H264_MB_I_BASE_LAYER = 26,
  H264_MB_SI = 27,
  H264_MB_P_L0_16x16 = 28,
  H264_MB_P_L0_L0_16x8 = 29,
  H264_MB_P_L0_L0_8x16 = 30,
  H264_MB_P_8x8 = 31,
  H264_MB_P_8x8ref0 = 32,
  H264_MB_P_SKIP = 33,
  H264_MB_B_Direct_16x16 = 34,
  H264_MB_B_8x8 = 56,
  H264_MB_B_SKIP = 57,
  H264_MB_P_INFERRED = 58,
  H264_MB_UNKNOWN = 59,
};

enum {
  H264_SMB_P_L0_8x8 = 0,
  H264_SMB_P_L0_4x4 = 3,
  H264_SMB_B_DIRECT_8x8 = 4,
  H264_SMB_B_BI_4x4 = 16,
  H264_SMB_INVALID = 17,
};

enum {
  H264_MB_PPM_INTRA_4X4 = 0,
  H264_MB_PPM_INTRA_8X8 = 1,
  H264_MB_PPM_INTRA_16X16 = 2,
  H264_MB_PPM_INTRA_BASE = 3,
  H264_MB_PPM_PRED_L0 = 4,
  H264_MB_PPM_PRED_L1 = 5,
  H264_MB_PPM_BIPRED = 6,
  H264_MB_PPM_DIRECT = 7,
  H264_MB_PPM_INFERRED = 8,
  H264_MB_PPM_INVALID = 9,
};

// Slots of a macroblock's coefficient blocks and counts: luma 4x4 blocks
// 0..15 in luma4x4BlkIdx order, Cb AC 16..23, Cr AC 32..39, then the DC blocks.
enum {
  H264_BLOCK_CB_AC = 16,
  H264_BLOCK_CR_AC = 32,
  H264_BLOCK_LUMA_DC = 48,
  H264_BLOCK_CB_DC = 49,
  H264_BLOCK_CR_DC = 50,
  H264_BLOCKS = 51,
};

// A macroblock's levels. The fields every macroblock writes come first, so
// that a record taken from another core's cache costs its first line, the
// table entries of its coded blocks and the levels written for them.
struct h264_decode_info_t {
  int coeffs_zeroed;
  int intra_chroma_pred_mode;
  uint8_t prev_intra4x4_pred_mode_flag[16];
  uint8_t rem_intra4x4_pred_mode[16];
  // A block's entry is meaningful only where the macroblock's total_coeff
  // for it is not 0; then it names the block's levels.
  const int32_t *blocks[H264_BLOCKS];
  alignas(64) int32_t coeffs[H264_BLOCKS][16];
};

struct h264_svc_macroblock_t;

// Threaded, the parser fills a record and a worker reconstructs it on
// another core, writing the derived motion and intra modes that later
// workers and the deblocking read. The two sets of fields keep to lines of
// their own, so the parser's writes and its reads of its neighbours' counts
// never wait for a line a worker holds, and a worker's writes never take a
// line the parser is filling.
struct alignas(64) h264_macroblock_t {
  // Written by the parser, in lines by use: what every macroblock (a
  // skipped one too) sets, then the vector differences, then the
  // coefficient counts.
  h264_decode_info_t *decode_info;
  h264_slice_header_t *slice;
  int mb_type;
  int pred_mode;
  uint32_t bit_count;
  uint32_t coeff_edge_flags;
  bool nz_valid;
  // A member of a coded skipped run, reconstructed as runs are (set by the
  // threaded parser's hand-over).
  bool skip_run;
  int8_t qp_y;
  int8_t qp_cb;
  int8_t qp_cr;
  uint8_t cbp_luma;
  uint8_t cbp_chroma;
  int ref_idx_l0[4];
  h264_svc_macroblock_t *svc_mb;
  alignas(64) int16_t mvd_l0[4][4][2];
  alignas(64) uint8_t total_coeff[52];
  int16_t luma_coeff_count;
  int16_t chroma_coeff_count;
  int8_t sub_mb_type[4];
  // Written by reconstruction: the final motion of each 4x4 block and 8x8
  // quadrant, and the intra 4x4 modes.
  alignas(64) int16_t mv_x[16];
  int16_t mv_y[16];
  int8_t ref_idx[4];
  uint8_t pred_flag_l0[4];
  int pred_flag_l0_part[4];
  uint8_t intra4x4_pred_mode[16];
};
static_assert(sizeof(h264_macroblock_t) == 5 * 64, "records are whole cache lines");
static_assert(offsetof(h264_macroblock_t, svc_mb) + sizeof(void *) <= 64, "the fields every macroblock sets share a line");
static_assert(offsetof(h264_macroblock_t, mv_x) == 3 * 64, "the parser's fields fill three lines");

// MbPartPredMode(type, 0) and (type, 1) for all 60 types.
extern const int8_t h264_mb_part_pred_mode[2][60];
// NumMbPart of the types from 28 on.
extern const uint8_t h264_num_mb_part_array[32];
extern const uint8_t kNumSubMbPartP[4];
// me(v) code numbers to coded_block_pattern, [intra, inter] columns.
extern const uint8_t h264_me_cbp_420[48][2];
extern const uint8_t h264_me_cbp_mono[16][2];
// QPc for qPI 30 to 51.
extern const uint8_t h264_qp_c_table[22];

int h264_get_mb_type_name(int raw_mb_type, int slice_type);
const char *h264_mb_type_to_string(int type);
const char *h264_sub_mb_type_to_string(int type);
const char *h264_intra16x16_pred_mode_to_string(int mode);
const char *h264_intra_chroma_pred_mode_to_string(int mode);
const char *h261_residual_block_type_to_str(int type);
