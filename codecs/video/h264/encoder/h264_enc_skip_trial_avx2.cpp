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

// A quantiser's bounds in zig-zag order, coefficients 0..7 and 8..15, each
// lane from its own bounds.
struct lane_bounds {
  __m256i one[2], two[2];
};

inline __m256i lanes(const uint16_t *low, const uint16_t *high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)), 1);
}

inline lane_bounds bounds_of(const h264_level_bounds_t &low, const h264_level_bounds_t &high) {
  return {{lanes(low.below_one, high.below_one), lanes(low.below_one + 8, high.below_one + 8)},
          {lanes(low.below_two, high.below_two), lanes(low.below_two + 8, high.below_two + 8)}};
}

// Four blocks side by side, from four rows of 16 samples: lane 0 holds
// samples 0..7 (blocks "left" 0..3 and "right" 4..7), lane 1 samples 8..15.
// Per side, bit k of nz (big) says the lane-0 block's level at zig-zag
// position k is non-zero (over 1), bit 16 + k the same of the lane-1 block.
struct strip_levels {
  uint32_t nz[2], big[2];
  int16_t dc[2][2];  // [side][lane]: the unquantised DC coefficients
};

inline uint32_t lane_mask(bool lane0, bool lane1) { return (lane0 ? 0xFFFFu : 0u) | (lane1 ? 0xFFFF0000u : 0u); }

void strip(const __m128i s[4], const __m128i p[4], const lane_bounds &bounds, const uint32_t sad_threshold[2],
           strip_levels *out) {
  // Two rows of a lane's left block in the low half and of its right block
  // in the high half: the SAD instruction sums each half apart.
  const __m128i sad_lane0 =
      _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(s[0], s[1]), _mm_unpacklo_epi32(p[0], p[1])),
                    _mm_sad_epu8(_mm_unpacklo_epi32(s[2], s[3]), _mm_unpacklo_epi32(p[2], p[3])));
  const __m128i sad_lane1 =
      _mm_add_epi64(_mm_sad_epu8(_mm_unpackhi_epi32(s[0], s[1]), _mm_unpackhi_epi32(p[0], p[1])),
                    _mm_sad_epu8(_mm_unpackhi_epi32(s[2], s[3]), _mm_unpackhi_epi32(p[2], p[3])));
  // A block below its lane's threshold is coded as all zeros.
  const bool keep[2][2] = {
      {static_cast<uint32_t>(_mm_cvtsi128_si32(sad_lane0)) >= sad_threshold[0],
       static_cast<uint32_t>(_mm_cvtsi128_si32(sad_lane1)) >= sad_threshold[1]},
      {static_cast<uint32_t>(_mm_extract_epi32(sad_lane0, 2)) >= sad_threshold[0],
       static_cast<uint32_t>(_mm_extract_epi32(sad_lane1, 2)) >= sad_threshold[1]}};
  if (!(keep[0][0] || keep[0][1] || keep[1][0] || keep[1][1])) {
    *out = {};
    return;
  }
  __m256i r0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s[0]), _mm256_cvtepu8_epi16(p[0]));
  __m256i r1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s[1]), _mm256_cvtepu8_epi16(p[1]));
  __m256i r2 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s[2]), _mm256_cvtepu8_epi16(p[2]));
  __m256i r3 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s[3]), _mm256_cvtepu8_epi16(p[3]));
  core_rows(r0, r1, r2, r3);
  transpose_halves(r0, r1, r2, r3);
  core_rows(r0, r1, r2, r3);
  // The zig-zag scan of the single-block kernel, in each lane.
  constexpr char z = -128;
  const __m256i from_low0 = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, z, z, z, z, z, z));
  const __m256i from_low1 = _mm256_broadcastsi128_si256(_mm_setr_epi8(12, 13, 6, 7, 14, 15, z, z, z, z, z, z, z, z, z, z));
  const __m256i from_high0 = _mm256_broadcastsi128_si256(_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 1, 8, 9, 2, 3));
  const __m256i from_high1 =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(z, z, z, z, z, z, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15));
  for (int side = 0; side < 2; side++) {
    const __m256i low = side ? _mm256_unpackhi_epi64(r0, r1) : _mm256_unpacklo_epi64(r0, r1);
    const __m256i high = side ? _mm256_unpackhi_epi64(r2, r3) : _mm256_unpacklo_epi64(r2, r3);
    const __m256i out0 = _mm256_or_si256(_mm256_shuffle_epi8(low, from_low0), _mm256_shuffle_epi8(high, from_high0));
    const __m256i out1 = _mm256_or_si256(_mm256_shuffle_epi8(low, from_low1), _mm256_shuffle_epi8(high, from_high1));
    const __m256i mag0 = _mm256_abs_epi16(out0), mag1 = _mm256_abs_epi16(out1);
    const uint32_t kept = lane_mask(keep[side][0], keep[side][1]);
    out->nz[side] = kept & static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(
                               _mm256_cmpgt_epi16(mag0, bounds.one[0]), _mm256_cmpgt_epi16(mag1, bounds.one[1]))));
    out->big[side] = kept & static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(
                                _mm256_cmpgt_epi16(mag0, bounds.two[0]), _mm256_cmpgt_epi16(mag1, bounds.two[1]))));
    out->dc[side][0] = keep[side][0] ? static_cast<int16_t>(_mm256_extract_epi16(out0, 0)) : int16_t{0};
    out->dc[side][1] = keep[side][1] ? static_cast<int16_t>(_mm256_extract_epi16(out0, 8)) : int16_t{0};
  }
}

__m128i load8x2(const uint8_t *low, const uint8_t *high) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(low)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i *>(high)));
}

// The cost of a block's levels from `first` on, as h264_coeff_cost counts
// it, from their masks (16 bits, zig-zag order).
int cost_of(uint32_t nz, uint32_t big, int first) {
  const uint32_t in_range = 0xFFFFu << first & 0xFFFFu;
  if (big & in_range) return 256;
  uint32_t left = nz & in_range;
  int cost = 0;
  while (left) {
    const int at = 31 - __builtin_clz(left);
    left &= ~(1u << at);
    const int below = left ? 31 - __builtin_clz(left) : first - 1;
    cost += h264_coeff_cost_table[static_cast<size_t>(at - below - 1)];
  }
  return cost;
}

}  // namespace

bool h264_skip_trial_vanishes_avx2(const h264_skip_trial_t *t) {
  // Luma by strips of four rows: the masks of block index order.
  uint32_t nz[16], big[16];
  {
    const h264_level_bounds_t &b = h264_level_bounds[H264_QUANT_INTER][static_cast<size_t>(t->qp_y)];
    const lane_bounds bounds = bounds_of(b, b);
    const uint32_t threshold = h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_y)];
    const uint32_t sad_threshold[2] = {threshold, threshold};
    uint32_t any = 0;
    for (int row = 0; row < 4; row++) {
      __m128i s[4], p[4];
      for (int r = 0; r < 4; r++) {
        s[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t->luma + (4 * row + r) * t->luma_pitch));
        p[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t->luma_prediction + (4 * row + r) * 16));
      }
      strip_levels levels;
      strip(s, p, bounds, sad_threshold, &levels);
      // Blocks of this row at x = 0, 4, 8, 12.
      const int first = 8 * (row / 2) + 2 * (row % 2);
      const int at[2][2] = {{first, first + 4}, {first + 1, first + 5}};  // [side][lane]
      for (int side = 0; side < 2; side++)
        for (int lane = 0; lane < 2; lane++) {
          nz[at[side][lane]] = levels.nz[side] >> (16 * lane) & 0xFFFF;
          big[at[side][lane]] = levels.big[side] >> (16 * lane) & 0xFFFF;
        }
      any |= levels.nz[0] | levels.nz[1];
    }
    if (any) {
      if (!t->drop) return false;
      // An 8x8 block scoring over 5 stays; one of 4 or 5 stays too, and
      // then costs a second such one the coefficient test.
      int kept = 0;
      for (int b8 = 0; b8 < 4; b8++) {
        int score = 0;
        for (int i = 4 * b8; i < 4 * b8 + 4 && score <= 5; i++)
          if (nz[i]) score += cost_of(nz[i], big[i], 0);
        if (score > 5 || (score >= 4 && ++kept > 1)) return false;
      }
    }
  }
  // Chroma: Cb in lane 0, Cr in lane 1; the top blocks, then the bottom.
  const lane_bounds bounds = bounds_of(h264_level_bounds[H264_QUANT_INTER][static_cast<size_t>(t->qp_c[0])],
                                       h264_level_bounds[H264_QUANT_INTER][static_cast<size_t>(t->qp_c[1])]);
  const uint32_t sad_threshold[2] = {h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_c[0])],
                                     h264_inter_4x4_sad_threshold[static_cast<size_t>(t->qp_c[1])]};
  int16_t dc[2][4];
  int score[2] = {0, 0};
  for (int half = 0; half < 2; half++) {
    __m128i s[4], p[4];
    for (int r = 0; r < 4; r++) {
      const int y = 4 * half + r;
      s[r] = load8x2(t->chroma[0] + y * t->chroma_pitch[0], t->chroma[1] + y * t->chroma_pitch[1]);
      p[r] = load8x2(t->chroma_prediction + 16 * y, t->chroma_prediction + 256 + 16 * y);
    }
    strip_levels levels;
    strip(s, p, bounds, sad_threshold, &levels);
    for (int side = 0; side < 2; side++)
      for (int c = 0; c < 2; c++) {
        dc[c][2 * half + side] = levels.dc[side][c];
        // The DC travels apart: its position carries no AC level.
        const uint32_t nz_ac = levels.nz[side] >> (16 * c) & 0xFFFE;
        if (!nz_ac) continue;
        if (!t->drop) return false;
        if (score[c] < 7) score[c] += cost_of(nz_ac, levels.big[side] >> (16 * c) & 0xFFFE, 1);
      }
  }
  // AC levels that cost 7 stay, and then fail the coefficient test.
  if (score[0] >= 7 || score[1] >= 7) return false;
  for (int c = 0; c < 2; c++) {
    int16_t f[4];
    h264_hadamard_2x2(dc[c], f);
    const h264_level_bounds_t &b = h264_level_bounds[H264_QUANT_INTER_DC][static_cast<size_t>(t->qp_c[c])];
    for (int k = 0; k < 4; k++)
      if ((f[k] < 0 ? -f[k] : f[k]) > b.below_one[k]) return false;
  }
  return true;
}
