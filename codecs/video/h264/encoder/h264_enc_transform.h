#pragma once
// The forward half of residual coding: the 4x4 core transform with zig-zag
// scan, the DC transforms, and quantisation with the encoder's rounding.
// Kernels run through process-wide pointers that pick a processor-specific
// variant on first use; the portable variants define every result.

#include <array>
#include <atomic>
#include <cstdint>

#include "codecs/video/h264/common/h264_transform.h"  // h264_zigzag_4x4, shared with the decoder

enum {
  H264_QUANT_INTRA = 0,     // intra 4x4, intra 16x16 AC, intra chroma AC
  H264_QUANT_INTRA_DC = 1,  // intra 16x16 luma DC, intra chroma DC
  H264_QUANT_INTER = 2,     // inter luma, inter chroma AC
  H264_QUANT_INTER_DC = 3,  // inter chroma DC
};

// Quantised levels stop at this magnitude, the largest every CAVLC escape
// can carry, so what the decoder rebuilds is what the encoder rebuilt.
constexpr int H264_MAX_LEVEL = 2048;

struct h264_quantiser_info_t {
  uint32_t shift;
  int32_t rounding;
  const uint16_t *mf;  // 16 multipliers in zig-zag order
};

typedef std::array<std::array<uint16_t, 16>, 6> h264_mf_rows_t;
extern const std::array<std::array<h264_quantiser_info_t, 4>, 52> h264_quantiser_info_lut;
extern const h264_mf_rows_t h264_mf_table;
extern const h264_mf_rows_t h264_dc_mf_table;
// The smallest |coefficient| that can quantise to a non-zero level at QP.
extern const std::array<uint16_t, 52> h264_quant_threshold_inter;
extern const std::array<uint16_t, 52> h264_quant_threshold_intra;
// Per quantiser kind and QP, in zig-zag order: the largest |coefficient|
// that quantises to 0, and the largest that quantises to at most 1.
struct h264_level_bounds_t {
  uint16_t below_one[16], below_two[16];
};
extern const std::array<std::array<h264_level_bounds_t, 52>, 4> h264_level_bounds;
// The inter below_one bounds again, laid out as a transform of four blocks
// side by side leaves its coefficients, one column of all four in a
// vector: column[u][4 s + v] is the bound at row v, column u of block s.
struct h264_column_bounds_t {
  alignas(32) uint16_t column[4][16];
};
extern const std::array<h264_column_bounds_t, 52> h264_inter_column_bounds;
extern const std::array<uint8_t, 52> h264_inter_4x4_sad_threshold;
extern const std::array<uint16_t, 52> h264_sad_threshold_intra_16x16;
extern const std::array<uint16_t, 52> h264_sad_threshold_intra_4x4;
extern const std::array<uint8_t, 16> h264_coeff_cost_table;
extern const std::array<uint8_t, 4> h264_i8x8_offset_x;
extern const std::array<uint8_t, 4> h264_i8x8_offset_y;
extern const std::array<uint8_t, 16> h264_forward_dc_scan;

typedef void (*h264_dct_and_scan_4x4_fn)(const int16_t *residual, int16_t *coeffs, int16_t *max_abs);
typedef int (*h264_quant_fn)(int kind, int qp, const int16_t *in, int16_t *out);

// residual: 16 values in raster order; coeffs: 16 in zig-zag order;
// max_abs: the largest |coefficient|.
void h264_dct_and_scan_4x4_generic(const int16_t *residual, int16_t *coeffs, int16_t *max_abs);
void h264_dct_and_scan_4x4_sse4_1(const int16_t *residual, int16_t *coeffs, int16_t *max_abs);
// Quantises 16 (or 4) coefficients; the number of non-zero levels.
int h264_quant_4x4_generic(int kind, int qp, const int16_t *in, int16_t *out);
int h264_quant_4x4_ssse3(int kind, int qp, const int16_t *in, int16_t *out);
int h264_quant_2x2_generic(int kind, int qp, const int16_t *in, int16_t *out);
int h264_quant_2x2_ssse3(int kind, int qp, const int16_t *in, int16_t *out);

extern std::atomic<h264_dct_and_scan_4x4_fn> h264_dct_and_scan_4x4_kernel;
extern std::atomic<h264_quant_fn> h264_quant_4x4_kernel;
extern std::atomic<h264_quant_fn> h264_quant_2x2_kernel;

inline void h264_dct_and_scan_4x4(const int16_t *residual, int16_t *coeffs, int16_t *max_abs) {
  h264_dct_and_scan_4x4_kernel.load(std::memory_order_acquire)(residual, coeffs, max_abs);
}
inline int h264_quant_4x4(int kind, int qp, const int16_t *in, int16_t *out) {
  return h264_quant_4x4_kernel.load(std::memory_order_acquire)(kind, qp, in, out);
}
inline int h264_quant_2x2(int kind, int qp, const int16_t *in, int16_t *out) {
  return h264_quant_2x2_kernel.load(std::memory_order_acquire)(kind, qp, in, out);
}

// Residual of one 4x4 block; below sad_threshold (unsigned) it writes 0 to
// max_abs and the first coefficient and does not transform.
void h264_diff_and_dct_4x4(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                           int prediction_pitch, uint32_t sad, uint32_t sad_threshold, int16_t *coeffs,
                           int16_t *max_abs);
// Residuals (raster order) and SADs of two horizontally adjacent 4x4 blocks,
// the left one first. The SSE2 form is what the encoder runs (every
// supported processor has SSE2); the portable one defines its results.
void h264_diff_sad_8x4_generic(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                               int prediction_pitch, int16_t residual[2][16], uint32_t sad[2]);
void h264_diff_sad_8x4_sse2(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                            int prediction_pitch, int16_t residual[2][16], uint32_t sad[2]);

// Residuals and transforms of two 4x4 blocks side by side, the left one
// into coeffs0: a block whose SAD is below sad_threshold is left all zeros
// with max_abs 0 and not transformed.
typedef void (*h264_transform_pair_fn)(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                       int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0,
                                       int16_t *coeffs1, int16_t max_abs[2]);
void h264_transform_pair_generic(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                 int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                                 int16_t max_abs[2]);
void h264_transform_pair_sse4_1(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                                int16_t max_abs[2]);
extern std::atomic<h264_transform_pair_fn> h264_transform_pair_kernel;
inline void h264_transform_pair(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                                int16_t max_abs[2]) {
  h264_transform_pair_kernel.load(std::memory_order_acquire)(source, source_pitch, prediction, prediction_pitch,
                                                              sad_threshold, coeffs0, coeffs1, max_abs);
}

// The 16 luma DC values (raster order of the 4x4 grid of blocks) through the
// Hadamard transform, halved, left in zig-zag order.
void h264_hadamard_scan_4x4(int16_t *block);
// The 2x2 chroma DC transform of DC0..DC3 (top-left, top-right,
// bottom-left, bottom-right), unscaled.
void h264_hadamard_2x2(const int16_t dc[4], int16_t out[4]);
// The cost of a quantised block for dropping nearly empty ones: from the
// last non-zero coefficient of coeffs[first..15] down; 256 once a level
// exceeds 1.
int h264_coeff_cost(const int16_t *coeffs, int first);
// The same from masks of the levels (bit k for zig-zag position k): which
// are non-zero, and which exceed 1 in magnitude.
int h264_coeff_cost_of_masks(uint32_t nonzero, uint32_t big, int first);
