// Quantiser multipliers, thresholds and the geometry of the forward transform.
#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

// Multipliers of the classes a (both coordinates even), b (both odd), c.
constexpr uint16_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

constexpr std::array<uint8_t, 16> kZigzag = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

constexpr h264_mf_rows_t mf_rows(bool dc) {
  h264_mf_rows_t rows{};
  for (size_t q = 0; q < 6; q++)
    for (size_t k = 0; k < 16; k++) {
      int row = kZigzag[k] / 4, col = kZigzag[k] % 4;
      int cls = dc || (row % 2 == 0 && col % 2 == 0) ? 0 : (row % 2 == 1 && col % 2 == 1) ? 1 : 2;
      rows[q][k] = kMf[q][cls];
    }
  return rows;
}

constexpr uint32_t quant_shift(int qp, int kind) {
  return (kind & 1 ? 16u : 15u) + static_cast<uint32_t>(qp / 6);
}

constexpr int32_t quant_rounding(int qp, int kind) {
  return static_cast<int32_t>((1u << quant_shift(qp, kind)) / (kind >= H264_QUANT_INTER ? 6 : 3));
}

constexpr std::array<uint16_t, 52> quant_thresholds(int kind) {
  std::array<uint16_t, 52> t{};
  for (int qp = 1; qp < 52; qp++) {
    uint32_t need = (1u << quant_shift(qp, kind)) - static_cast<uint32_t>(quant_rounding(qp, kind));
    uint32_t a = kMf[qp % 6][0];
    t[static_cast<size_t>(qp)] = static_cast<uint16_t>((need + a - 1) / a);
  }
  return t;
}

}  // namespace

constexpr h264_mf_rows_t h264_mf_table = mf_rows(false);
constexpr h264_mf_rows_t h264_dc_mf_table = mf_rows(true);

constexpr std::array<std::array<h264_quantiser_info_t, 4>, 52> h264_quantiser_info_lut = [] {
  std::array<std::array<h264_quantiser_info_t, 4>, 52> lut{};
  for (int qp = 0; qp < 52; qp++)
    for (int kind = 0; kind < 4; kind++)
      lut[static_cast<size_t>(qp)][static_cast<size_t>(kind)] = {
          quant_shift(qp, kind), quant_rounding(qp, kind),
          (kind & 1 ? h264_dc_mf_table : h264_mf_table)[static_cast<size_t>(qp % 6)].data()};
  return lut;
}();

constexpr std::array<std::array<h264_level_bounds_t, 52>, 4> h264_level_bounds = [] {
  std::array<std::array<h264_level_bounds_t, 52>, 4> bounds{};
  for (int kind = 0; kind < 4; kind++)
    for (int qp = 0; qp < 52; qp++) {
      const h264_quantiser_info_t &q = h264_quantiser_info_lut[static_cast<size_t>(qp)][static_cast<size_t>(kind)];
      h264_level_bounds_t &b = bounds[static_cast<size_t>(kind)][static_cast<size_t>(qp)];
      for (size_t k = 0; k < 16; k++) {
        // (|c| * mf + rounding) >> shift reaches `level` from this |c| on.
        auto first = [&](uint32_t level) {
          return ((level << q.shift) - static_cast<uint32_t>(q.rounding) + q.mf[k] - 1) / q.mf[k];
        };
        b.below_one[k] = static_cast<uint16_t>(first(1) - 1);
        b.below_two[k] = static_cast<uint16_t>(first(2) - 1);
      }
    }
  return bounds;
}();

constexpr std::array<h264_column_bounds_t, 52> h264_inter_column_bounds = [] {
  std::array<h264_column_bounds_t, 52> columns{};
  for (size_t qp = 0; qp < 52; qp++)
    for (size_t k = 0; k < 16; k++) {
      const size_t row = kZigzag[k] / 4, col = kZigzag[k] % 4;
      for (size_t block = 0; block < 4; block++)
        columns[qp].column[col][4 * block + row] = h264_level_bounds[H264_QUANT_INTER][qp].below_one[k];
    }
  return columns;
}();

constexpr std::array<uint16_t, 52> h264_quant_threshold_inter = quant_thresholds(H264_QUANT_INTER);
constexpr std::array<uint16_t, 52> h264_quant_threshold_intra = quant_thresholds(H264_QUANT_INTRA);

constexpr std::array<uint8_t, 52> h264_inter_4x4_sad_threshold = {
    0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    13, 15, 16, 19, 20,  24,  28,  29,  34,  40,  41,  50,  49,  56,  59,  71,  73,  82,
    91, 90, 106, 104, 116, 116, 132, 131, 131, 151, 148, 151, 158, 168, 168, 168};

constexpr std::array<uint16_t, 52> h264_sad_threshold_intra_16x16 = {
    0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    10, 12, 12, 15,  16,  17,  21,  22,  22,  28,  33,  38,  44,  48,  55,  55,  67,  77,
    87, 96, 108, 122, 134, 159, 176, 192, 216, 243, 271, 315, 359, 378, 438, 494};

constexpr std::array<uint16_t, 52> h264_sad_threshold_intra_4x4 = {
    0,  1,  1,  1,  1,  1,  2,  2,  2,   2,   3,   3,   4,   4,   5,   6,   7,   8,
    9,  11, 12, 15, 16, 19, 21, 23, 27,  30,  33,  40,  43,  46,  52,  59,  67,  77,
    91, 96, 112, 123, 140, 161, 181, 197, 223, 251, 284, 327, 368, 397, 453, 510};

constexpr std::array<uint8_t, 16> h264_coeff_cost_table = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 4> h264_i8x8_offset_x = {0, 8, 0, 8};
constexpr std::array<uint8_t, 4> h264_i8x8_offset_y = {0, 0, 8, 8};
constexpr std::array<uint8_t, 16> h264_forward_dc_scan = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
