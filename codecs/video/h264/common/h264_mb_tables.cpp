#include <cstdio>

#include "codecs/video/h264/common/h264_macroblock.h"

namespace {
constexpr int8_t I4 = H264_MB_PPM_INTRA_4X4, I16 = H264_MB_PPM_INTRA_16X16,
                 IB = H264_MB_PPM_INTRA_BASE, L0 = H264_MB_PPM_PRED_L0, L1 = H264_MB_PPM_PRED_L1,
                 BI = H264_MB_PPM_BIPRED, DI = H264_MB_PPM_DIRECT, IN = H264_MB_PPM_INFERRED,
                 NA = H264_MB_PPM_INVALID;
}  // namespace

// Types 34..57 are the B types of Table 7-14 in order.
const int8_t h264_mb_part_pred_mode[2][60] = {
    {I4, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16, I16,
     I16, I16, I16, I16, I16, I16, NA, IB, I4, L0, L0, L0, NA, NA, L0, DI, L0, L1, BI, L0, L0, L1,
     L1, L0, L0, L1, L1, L0, L0, L1, L1, BI, BI, BI, BI, BI, BI, NA, DI, IN, NA},
    {NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA,
     NA, NA, NA, NA, NA, L0, L0, NA, NA, NA, NA, NA, NA, NA, L0, L0, L1, L1, L1, L1, L0, L0, BI, BI,
     BI, BI, L0, L0, L1, L1, BI, BI, NA, NA, NA, NA},
};

const uint8_t h264_num_mb_part_array[32] = {1, 2, 2, 4, 4, 1, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                            2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 0, 1, 0};
const uint8_t kNumSubMbPartP[4] = {1, 2, 2, 4};

const uint8_t h264_me_cbp_420[48][2] = {
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},
    {7, 5},   {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13},
    {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44},
    {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},
    {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41},
};
const uint8_t h264_me_cbp_mono[16][2] = {
    {15, 0}, {0, 1},  {7, 2},  {11, 4}, {13, 8}, {14, 3}, {3, 5},  {5, 10},
    {10, 12}, {12, 15}, {1, 7}, {2, 11}, {4, 13}, {8, 14}, {6, 6}, {9, 9},
};

const uint8_t h264_qp_c_table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                     36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int h264_get_mb_type_name(int raw, int slice_type) {
  switch (slice_type) {
    case 0:
    case 3:
      return raw < 5 ? H264_MB_P_L0_16x16 + raw : raw - 5;
    case 2:
      return raw;
    case 1:
      return H264_MB_B_Direct_16x16 + raw;
    case 4:
      return H264_MB_SI;
    default:
      return H264_MB_UNKNOWN;
  }
}

namespace {
const char *pick(const char *const *texts, unsigned count, unsigned index, const char *fallback) {
  return index < count ? texts[index] : fallback;
}
}  // namespace

const char *h264_mb_type_to_string(int type) {
  static const char *const fixed[] = {
      "H264_MB_I_PCM", "H264_MB_I_BASE_LAYER", "H264_MB_SI", "H264_MB_P_L0_16x16",
      "H264_MB_P_L0_L0_16x8", "H264_MB_P_L0_L0_8x16", "H264_MB_P_8x8", "H264_MB_P_8x8ref0",
      "H264_MB_P_SKIP", "H264_MB_B_Direct_16x16", "H264_MB_B_L0_16x16", "H264_MB_B_L1_16x16",
      "H264_MB_B_BI_16x16", "H264_MB_B_L0_L0_16x8", "H264_MB_B_L0_L0_8x16", "H264_MB_B_L1_L1_16x8",
      "H264_MB_B_L1_L1_8x16", "H264_MB_B_L0_L1_16x8", "H264_MB_B_L0_L1_8x16",
      "H264_MB_B_L1_L0_16x8", "H264_MB_B_L1_L0_8x16", "H264_MB_B_L0_BI_16x8",
      "H264_MB_B_L0_BI_8x16", "H264_MB_B_L1_BI_16x8", "H264_MB_B_L1_BI_8x16",
      "H264_MB_B_BI_L0_16x8", "H264_MB_B_BI_L0_8x16", "H264_MB_B_BI_L1_16x8",
      "H264_MB_B_BI_L1_8x16", "H264_MB_B_BI_BI_16x8", "H264_MB_B_BI_BI_8x16", "H264_MB_B_8x8",
      "H264_MB_B_SKIP", "H264_MB_P_INFERRED"};
  static char intra16[24][32];
  static const bool made = [] {
    for (int t = 0; t < 24; t++)
      snprintf(intra16[t], sizeof intra16[t], "H264_MB_I_16x16_%d_%d_%d", t % 4, (t / 4) % 3,
               t >= 12 ? 1 : 0);
    return true;
  }();
  (void)made;
  unsigned u = static_cast<unsigned>(type);
  if (u == 0) return "H264_MB_I_NxN";
  if (u <= 24) return intra16[u - 1];
  return pick(fixed, sizeof fixed / sizeof *fixed, u - 25, "H264_MB_UNKNOWN");
}

const char *h264_sub_mb_type_to_string(int type) {
  static const char *const texts[] = {
      "H264_SMB_P_L0_8x8", "H264_SMB_P_L0_8x4",    "H264_SMB_P_L0_4x8", "H264_SMB_P_L0_4x4",
      "H264_SMB_B_DIRECT_8x8", "H264_SMB_B_L0_8x8", "H264_SMB_B_L1_8x8", "H264_SMB_B_BI_8x8",
      "H264_SMB_B_L0_8x4", "H264_SMB_B_L0_4x8",    "H264_SMB_B_L1_8x4", "H264_SMB_B_L1_4x8",
      "H264_SMB_B_BI_8x4", "H264_SMB_B_BI_4x8",    "H264_SMB_B_L0_4x4", "H264_SMB_B_L1_4x4",
      "H264_SMB_B_BI_4x4", "H264_SMB_INVALID"};
  return pick(texts, 18, static_cast<unsigned>(type), "H264_MB_UNKNOWN");
}

const char *h264_intra16x16_pred_mode_to_string(int mode) {
  static const char *const texts[] = {
      "H264_INTRA16X16_PRED_MODE_VERTICAL", "H264_INTRA16X16_PRED_MODE_HORIZONTAL",
      "H264_INTRA16X16_PRED_MODE_DC", "H264_INTRA16X16_PRED_MODE_PLANE"};
  return pick(texts, 4, static_cast<unsigned>(mode), "H264_INTRA16X16_UNKNOWN");
}

const char *h264_intra_chroma_pred_mode_to_string(int mode) {
  static const char *const texts[] = {
      "H264_INTRA_CHROMA_PRED_MODE_DC", "H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL",
      "H264_INTRA_CHROMA_PRED_MODE_VERTICAL", "H264_INTRA_CHROMA_PRED_MODE_PLANE"};
  return pick(texts, 4, static_cast<unsigned>(mode), "UNKNOWN_CHROMA_PRED_MODE");
}

const char *h261_residual_block_type_to_str(int type) {
  static const char *const texts[] = {
      "H264_Ce_ChromaDCLevel", "H264_Ce_ChromaACLevel",       "H264_Ce_Intra16x16DCLevel",
      "H264_Ce_Intra16x16ACLevel", "H264_Ce_CbIntra16x16DCLevel", "H264_Ce_CrIntra16x16DCLevel",
      "H264_Ce_LumaLevel", "H264_Ce_CrLevel"};
  return pick(texts, 8, static_cast<unsigned>(type), "H264_Ce_Unknown");
}
