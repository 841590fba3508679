// The skip trial with AVX2 (built with -mavx2; called only where the
// processor has it). Four 4x4 blocks go through the transform at once, a
// row of 16 samples in each vector, and their levels are never formed:
// comparing magnitudes with the quantiser's bounds tells which would be
// non-zero and which over 1, all the coefficient rules need. Only when a
// block keeps levels do bit masks of them reach scalar code.
#include <immintrin.h>

#include "codecs/video/h264/encoder/h264_enc_residual.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

inline void core_rows(__m256i &r0, __m256i &r1, __m256i &r2, __m256i &r3) {
  const __m256i s03 = _mm256_add_epi16(r0, r3), d03 = _mm256_sub_epi16(r0, r3);
  const __m256i s12 = _mm256_add_epi16(r1, r2), d12 = _mm256_sub_epi16(r1, r2);
  r0 = _mm256_add_epi16(s03, s12);
  r1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
  r2 = _mm256_sub_epi16(s03, s12);
  r3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// In each 128-bit lane, transposes its left and right 4x4 blocks apart.
inline void transpose_halves(__m256i &r0, __m256i &r1, __m256i &r2, __m256i &r3) {
  const __m256i a = _mm256_unpacklo_epi16(r0, r1), b = _mm256_unpacklo_epi16(r2, r3);
  const __m256i c = _mm256_unpackhi_epi16(r0, r1), d = _mm256_unpackhi_epi16(r2, r3);
  const __m256i left_lo = _mm256_unpacklo_epi32(a, b), left_hi = _mm256_unpackhi_epi32(a, b);
  const __m256i right_lo = _mm256_unpacklo_epi32(c, d), right_hi = _mm256_unpackhi_epi32(c, d);
  r0 = _mm256_unpacklo_epi64(left_lo, right_lo);
  r1 = _mm256_unpackhi_epi64(left_lo, right_lo);
  r2 = _mm256_unpacklo_epi64(left_hi, right_hi);
  r3 = _mm256_unpackhi_epi64(left_hi, right_hi);
}

// The inter quantiser's bounds of each lane: those of one in the
// transform's own order, and the zig-zag ones, read only where a block
// keeps a level.
struct lane_bounds {
  const __m256i *column_one;
  const h264_level_bounds_t *low, *high;
};

inline __m256i lanes(const uint16_t *low, const uint16_t *high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
}

const h264_level_bounds_t &inter_bounds(int qp) { return h264_level_bounds[H264_QUANT_INTER][static_cast<size_t>(qp)]; }

const __m256i *column_bounds(int qp) {
  return reinterpret_cast<const __m256i *>(h264_inter_column_bounds[static_cast<size_t>(qp)].column);
}

// Four blocks side by side, from four rows of 16 residuals: lane 0 holds
// samples 0..7 (blocks "left" 0..3 and "right" 4..7), lane 1 samples 8..15.
// Per side, bit k of nz (big) says the lane-0 block's level at zig-zag
// position k is non-zero (over 1), bit 16 + k the same of the lane-1 block.
// A block whose SAD is below its lane's threshold (minus one, in all four
// 32-bit elements of the lane) is coded as all zeros. False when every
// block is.
struct strip_levels {
  uint32_t nz[2], big[2];
  // The unquantised DC coefficients, 0 for a block coded as zeros: in each
  // lane, the left block's in element 0, the right one's in element 4.
  __m256i dc;
};

inline uint32_t lane_mask(uint32_t lane0, uint32_t lane1) { return (lane0 ? 0xFFFFu : 0u) | (lane1 ? 0xFFFF0000u : 0u); }

[[gnu::always_inline]] inline bool strip(__m256i r0, __m256i r1, __m256i r2, __m256i r3, __m256i below_threshold,
                                         const lane_bounds &bounds, strip_levels *out) {
  // Pairs of samples summed, then pairs of pairs: each lane's left SAD,
  // its right one, the two again.
  const __m256i magnitudes = _mm256_add_epi16(_mm256_add_epi16(_mm256_abs_epi16(r0), _mm256_abs_epi16(r1)),
                                              _mm256_add_epi16(_mm256_abs_epi16(r2), _mm256_abs_epi16(r3)));
  const __m256i pairs = _mm256_madd_epi16(magnitudes, _mm256_set1_epi16(1));
  const __m256i sads = _mm256_hadd_epi32(pairs, pairs);
  const __m256i over_threshold = _mm256_cmpgt_epi32(sads, below_threshold);
  const uint32_t keep = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(over_threshold)));
  if (!(keep & 0x33)) return false;
  core_rows(r0, r1, r2, r3);
  transpose_halves(r0, r1, r2, r3);
  core_rows(r0, r1, r2, r3);
  // Now r<u> holds column u of each block, its rows in turn; kept_blocks
  // is all ones over the elements of the blocks kept.
  const __m256i kept_blocks = _mm256_shuffle_epi32(over_threshold, _MM_SHUFFLE(1, 1, 0, 0));
  out->dc = _mm256_and_si256(r0, kept_blocks);
  // Most blocks that reach the transform still keep no level: that needs
  // no scan.
  const __m256i any_one = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_abs_epi16(r0), bounds.column_one[0]),
                      _mm256_cmpgt_epi16(_mm256_abs_epi16(r1), bounds.column_one[1])),
      _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_abs_epi16(r2), bounds.column_one[2]),
                      _mm256_cmpgt_epi16(_mm256_abs_epi16(r3), bounds.column_one[3])));
  if (_mm256_testz_si256(any_one, kept_blocks)) {
    out->nz[0] = out->nz[1] = out->big[0] = out->big[1] = 0;
    return true;
  }
  // The zig-zag scan of the single-block kernel, in each lane.
  constexpr char z = -128;
  const __m256i from_low0 = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, z, z, z, z, z, z));
  const __m256i from_low1 = _mm256_broadcastsi128_si256(_mm_setr_epi8(12, 13, 6, 7, 14, 15, z, z, z, z, z, z, z, z, z, z));
  const __m256i from_high0 = _mm256_broadcastsi128_si256(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 1, 8, 9, 2, 3));
  const __m256i from_high1 =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(z, z, z, z, z, z, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15));
  const h264_level_bounds_t &b0 = *bounds.low, &b1 = *bounds.high;
  const __m256i one[2] = {lanes(b0.below_one, b1.below_one), lanes(b0.below_one + 8, b1.below_one + 8)};
  const __m256i two[2] = {lanes(b0.below_two, b1.below_two), lanes(b0.below_two + 8, b1.below_two + 8)};
  const __m256i low[2] = {_mm256_unpacklo_epi64(r0, r1), _mm256_unpackhi_epi64(r0, r1)};
  const __m256i high[2] = {_mm256_unpacklo_epi64(r2, r3), _mm256_unpackhi_epi64(r2, r3)};
  for (int side = 0; side < 2; side++) {
    const __m256i out0 =
        _mm256_or_si256(_mm256_shuffle_epi8(low[side], from_low0), _mm256_shuffle_epi8(high[side], from_high0));
    const __m256i out1 =
        _mm256_or_si256(_mm256_shuffle_epi8(low[side], from_low1), _mm256_shuffle_epi8(high[side], from_high1));
    const __m256i mag0 = _mm256_abs_epi16(out0), mag1 = _mm256_abs_epi16(out1);
    const uint32_t kept = lane_mask(keep >> side & 1, keep >> (4 + side) & 1);
    out->nz[side] = kept & static_cast<uint32_t>(_mm256_movemask_epi8(
                               _mm256_packs_epi16(_mm256_cmpgt_epi16(mag0, one[0]), _mm256_cmpgt_epi16(mag1, one[1]))));
    out->big[side] = kept & static_cast<uint32_t>(_mm256_movemask_epi8(
                                _mm256_packs_epi16(_mm256_cmpgt_epi16(mag0, two[0]), _mm256_cmpgt_epi16(mag1, two[1]))));
  }
  return true;
}

// Residuals of a row of 16 samples, from two runs of 8.
[[gnu::always_inline]] inline __m256i residual_row(__m128i source, __m128i prediction) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(source), _mm256_cvtepu8_epi16(prediction));
}

__m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

__m128i load8x2(const uint8_t *low, const uint8_t *high) {
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(low))),
                                       reinterpret_cast<const double *>(high)));
}

// Luma with dropping: an 8x8 block scoring over 5 stays; one of 4 or 5
// stays too, and then costs a second such one the coefficient test.
// levels[row] are the strips of rows 4 row .. 4 row + 3.
bool luma_drops(const strip_levels levels[4]) {
  int kept = 0;
  for (int b8 = 0; b8 < 4; b8++) {
    // Its blocks: side by side in lane b8 % 2 of two strips.
    const int lane = b8 & 1, row = 2 * (b8 >> 1);
    int score = 0;
    for (int i = 0; i < 4 && score <= 5; i++) {
      const strip_levels &l = levels[row + (i >> 1)];
      const uint32_t nz = l.nz[i & 1] >> (16 * lane) & 0xFFFF;
      if (nz) score += h264_coeff_cost_of_masks(nz, l.big[i & 1] >> (16 * lane) & 0xFFFF, 0);
    }
    if (score > 5 || (score >= 4 && ++kept > 1)) return false;
  }
  return true;
}

}  // namespace

bool h264_skip_trial_vanishes_avx2(const h264_skip_trial_t *t) {
  {
    const lane_bounds bounds = {column_bounds(t->qp_y), &inter_bounds(t->qp_y), &inter_bounds(t->qp_y)};
    const __m256i below_threshold =
        _mm256_set1_epi32(h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_y)] - 1);
    strip_levels levels[4];
    bool any = false;
    for (int row = 0; row < 4; row++) {
      const int pitch = t->luma_pitch, p_pitch = t->luma_prediction_pitch;
      const uint8_t *s = t->luma + 4 * row * pitch, *p = t->luma_prediction + 4 * row * p_pitch;
      if (!strip(residual_row(load16(s), load16(p)), residual_row(load16(s + pitch), load16(p + p_pitch)),
                 residual_row(load16(s + 2 * pitch), load16(p + 2 * p_pitch)),
                 residual_row(load16(s + 3 * pitch), load16(p + 3 * p_pitch)), below_threshold, bounds,
                 &levels[row])) {
        levels[row].nz[0] = levels[row].nz[1] = levels[row].big[0] = levels[row].big[1] = 0;
        continue;
      }
      any = any || (levels[row].nz[0] | levels[row].nz[1]) != 0;
    }
    if (any && (!t->drop || !luma_drops(levels))) return false;
  }
  // Chroma: Cb in lane 0, Cr in lane 1; the top blocks, then the bottom.
  // The DC positions take no bound of one, no magnitude passing it.
  const __m256i *const cb = column_bounds(t->qp_c[0]), *const cr = column_bounds(t->qp_c[1]);
  const __m256i chroma_column_one[4] = {
      _mm256_or_si256(_mm256_blend_epi32(cb[0], cr[0], 0xF0), _mm256_set1_epi64x(0x7FFF)),
      _mm256_blend_epi32(cb[1], cr[1], 0xF0), _mm256_blend_epi32(cb[2], cr[2], 0xF0),
      _mm256_blend_epi32(cb[3], cr[3], 0xF0)};
  const lane_bounds bounds = {chroma_column_one, &inter_bounds(t->qp_c[0]), &inter_bounds(t->qp_c[1])};
  const __m256i below_threshold =
      _mm256_setr_m128i(_mm_set1_epi32(h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_c[0])] - 1),
                        _mm_set1_epi32(h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_c[1])] - 1));
  __m256i dc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  int score[2] = {0, 0};
  const uint8_t *cb_row = t->chroma[0], *cr_row = t->chroma[1];
  const uint8_t *cb_prediction = t->chroma_prediction[0], *cr_prediction = t->chroma_prediction[1];
  for (int half = 0; half < 2; half++) {
    __m256i rows[4];
    for (int r = 0; r < 4; r++) {
      rows[r] = residual_row(load8x2(cb_row, cr_row), load8x2(cb_prediction, cr_prediction));
      cb_row += t->chroma_pitch[0];
      cr_row += t->chroma_pitch[1];
      cb_prediction += t->chroma_prediction_pitch[0];
      cr_prediction += t->chroma_prediction_pitch[1];
    }
    strip_levels levels;
    if (!strip(rows[0], rows[1], rows[2], rows[3], below_threshold, bounds, &levels)) continue;
    dc[half] = levels.dc;
    if (!(levels.nz[0] | levels.nz[1])) continue;
    for (int side = 0; side < 2; side++)
      for (int c = 0; c < 2; c++) {
        // The DC travels apart: its position carries no AC level.
        const uint32_t nz_ac = levels.nz[side] >> (16 * c) & 0xFFFE;
        if (!nz_ac) continue;
        if (!t->drop) return false;
        if (score[c] < 7) score[c] += h264_coeff_cost_of_masks(nz_ac, levels.big[side] >> (16 * c) & 0xFFFE, 1);
      }
  }
  // AC levels that cost 7 stay, and then fail the coefficient test.
  if (score[0] >= 7 || score[1] >= 7) return false;
  // The DC transform (h264_hadamard_2x2's) in element 0 of each lane: sums
  // and differences of the top and bottom pairs, then of left and right,
  // which the swap of 64-bit halves brings together. Sums of four DCs stay
  // within 16 bits, far below 0x7FFF, so holding the bound (the same at
  // every DC position) to 16 bits changes no comparison.
  const __m256i sum = _mm256_add_epi16(dc[0], dc[1]), difference = _mm256_sub_epi16(dc[0], dc[1]);
  const __m256i sum_swapped = _mm256_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2));
  const __m256i difference_swapped = _mm256_shuffle_epi32(difference, _MM_SHUFFLE(1, 0, 3, 2));
  auto dc_bound = [&](int c) {
    const int bound = h264_level_bounds[H264_QUANT_INTER_DC][static_cast<size_t>(t->qp_c[c])].below_one[0];
    return _mm_set1_epi16(static_cast<int16_t>(bound < 0x7FFF ? bound : 0x7FFF));
  };
  const __m256i bound = _mm256_setr_m128i(dc_bound(0), dc_bound(1));
  auto over = [&](__m256i f) { return _mm256_cmpgt_epi16(_mm256_abs_epi16(f), bound); };
  const __m256i any_over =
      _mm256_or_si256(_mm256_or_si256(over(_mm256_add_epi16(sum, sum_swapped)), over(_mm256_sub_epi16(sum, sum_swapped))),
                      _mm256_or_si256(over(_mm256_add_epi16(difference, difference_swapped)),
                                      over(_mm256_sub_epi16(difference, difference_swapped))));
  return _mm256_testz_si256(any_over, _mm256_setr_epi64x(0xFFFF, 0, 0xFFFF, 0)) != 0;
}
