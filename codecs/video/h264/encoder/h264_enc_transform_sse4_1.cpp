// The 4x4 forward transform and zig-zag scan with SSE4.1 (built with
// -msse4.1; called only where the processor has it).
#include <smmintrin.h>

#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

// The core transform of four rows of four, all columns at once.
inline void core_rows(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  __m128i s03 = _mm_add_epi16(r0, r3), d03 = _mm_sub_epi16(r0, r3);
  __m128i s12 = _mm_add_epi16(r1, r2), d12 = _mm_sub_epi16(r1, r2);
  r0 = _mm_add_epi16(s03, s12);
  r1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  r2 = _mm_sub_epi16(s03, s12);
  r3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Transposes four rows of four 16-bit values held in the low halves.
inline void transpose_4x4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  __m128i a = _mm_unpacklo_epi16(r0, r1);  // 00 10 01 11 02 12 03 13
  __m128i b = _mm_unpacklo_epi16(r2, r3);  // 20 30 21 31 22 32 23 33
  __m128i lo = _mm_unpacklo_epi32(a, b);   // 00 10 20 30 01 11 21 31
  __m128i hi = _mm_unpackhi_epi32(a, b);   // 02 12 22 32 03 13 23 33
  r0 = lo;
  r1 = _mm_srli_si128(lo, 8);
  r2 = hi;
  r3 = _mm_srli_si128(hi, 8);
}

// Byte shuffles of the zig-zag scan out of the transposed result, whose
// value of raster position r sits at (r % 4) * 4 + r / 4: coefficients 0..7
// and 8..15, each taken from the low or the high vector. Constants, so that
// no kernel waits on a first-use guard; the comparison with the portable
// transform checks them.
struct scan_masks {
  __m128i from_low[2], from_high[2];
};

inline scan_masks masks() {
  constexpr char z = -128;
  return {{_mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, z, z, z, z, z, z),
           _mm_setr_epi8(12, 13, 6, 7, 14, 15, z, z, z, z, z, z, z, z, z, z)},
          {_mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 1, 8, 9, 2, 3),
           _mm_setr_epi8(z, z, z, z, z, z, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15)}};
}

// Scans one block whose transposed result holds columns 0 and 1 of Y in
// `low` and columns 2 and 3 in `high`; stores it and its largest magnitude.
inline void scan_store(const scan_masks &m, __m128i low, __m128i high, int16_t *coeffs, int16_t *max_abs) {
  __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(low, m.from_low[0]), _mm_shuffle_epi8(high, m.from_high[0]));
  __m128i out1 = _mm_or_si128(_mm_shuffle_epi8(low, m.from_low[1]), _mm_shuffle_epi8(high, m.from_high[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs), out0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs + 8), out1);
  __m128i largest = _mm_max_epu16(_mm_abs_epi16(out0), _mm_abs_epi16(out1));
  // The smallest complement is the largest value.
  __m128i least = _mm_minpos_epu16(_mm_xor_si128(largest, _mm_set1_epi16(-1)));
  *max_abs = static_cast<int16_t>(0xFFFF - _mm_extract_epi16(least, 0));
}

inline void store_empty(int16_t *coeffs, int16_t *max_abs) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs), _mm_setzero_si128());
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs + 8), _mm_setzero_si128());
  *max_abs = 0;
}

// Transposes the left and the right 4x4 halves of four rows of eight apart.
inline void transpose_halves(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
  __m128i a = _mm_unpacklo_epi16(r0, r1);   // left:  00 10 01 11 02 12 03 13
  __m128i b = _mm_unpacklo_epi16(r2, r3);   // left:  20 30 21 31 22 32 23 33
  __m128i c = _mm_unpackhi_epi16(r0, r1);   // right: 00 10 01 11 ...
  __m128i d = _mm_unpackhi_epi16(r2, r3);   // right: 20 30 21 31 ...
  __m128i left_lo = _mm_unpacklo_epi32(a, b), left_hi = _mm_unpackhi_epi32(a, b);
  __m128i right_lo = _mm_unpacklo_epi32(c, d), right_hi = _mm_unpackhi_epi32(c, d);
  r0 = _mm_unpacklo_epi64(left_lo, right_lo);
  r1 = _mm_unpackhi_epi64(left_lo, right_lo);
  r2 = _mm_unpacklo_epi64(left_hi, right_hi);
  r3 = _mm_unpackhi_epi64(left_hi, right_hi);
}

}  // namespace

void h264_transform_pair_sse4_1(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                                int16_t max_abs[2]) {
  // Unrolled by hand: the compiler keeps arrays of vectors on the stack.
  const uint8_t *s1 = source + source_pitch, *s2 = s1 + source_pitch, *s3 = s2 + source_pitch;
  const uint8_t *p1 = prediction + prediction_pitch, *p2 = p1 + prediction_pitch, *p3 = p2 + prediction_pitch;
  const __m128i sv0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source));
  const __m128i sv1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s1));
  const __m128i sv2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s2));
  const __m128i sv3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s3));
  const __m128i pv0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(prediction));
  const __m128i pv1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p1));
  const __m128i pv2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p2));
  const __m128i pv3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p3));
  // Two rows of the left block in the low half and of the right block in
  // the high half: the SAD instruction sums each half apart.
  const __m128i sum = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(sv0, sv1), _mm_unpacklo_epi32(pv0, pv1)),
                                    _mm_sad_epu8(_mm_unpacklo_epi32(sv2, sv3), _mm_unpacklo_epi32(pv2, pv3)));
  const bool keep0 = static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) >= sad_threshold;
  const bool keep1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8))) >= sad_threshold;
  if (!keep0 && !keep1) {
    store_empty(coeffs0, &max_abs[0]);
    store_empty(coeffs1, &max_abs[1]);
    return;
  }
  __m128i r0 = _mm_sub_epi16(_mm_cvtepu8_epi16(sv0), _mm_cvtepu8_epi16(pv0));
  __m128i r1 = _mm_sub_epi16(_mm_cvtepu8_epi16(sv1), _mm_cvtepu8_epi16(pv1));
  __m128i r2 = _mm_sub_epi16(_mm_cvtepu8_epi16(sv2), _mm_cvtepu8_epi16(pv2));
  __m128i r3 = _mm_sub_epi16(_mm_cvtepu8_epi16(sv3), _mm_cvtepu8_epi16(pv3));
  // Both blocks at once, as in the single-block form.
  core_rows(r0, r1, r2, r3);
  transpose_halves(r0, r1, r2, r3);
  core_rows(r0, r1, r2, r3);
  const scan_masks m = masks();
  if (keep0)
    scan_store(m, _mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r2, r3), coeffs0, &max_abs[0]);
  else
    store_empty(coeffs0, &max_abs[0]);
  if (keep1)
    scan_store(m, _mm_unpackhi_epi64(r0, r1), _mm_unpackhi_epi64(r2, r3), coeffs1, &max_abs[1]);
  else
    store_empty(coeffs1, &max_abs[1]);
}

void h264_dct_and_scan_4x4_sse4_1(const int16_t *residual, int16_t *coeffs, int16_t *max_abs) {
  __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(residual));
  __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(residual + 4));
  __m128i r2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(residual + 8));
  __m128i r3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(residual + 12));
  // Columns first (rows of X combined), then the same on the transpose.
  core_rows(r0, r1, r2, r3);
  transpose_4x4(r0, r1, r2, r3);
  core_rows(r0, r1, r2, r3);
  // Rows now hold columns of Y.
  scan_store(masks(), _mm_unpacklo_epi64(r0, r1), _mm_unpacklo_epi64(r2, r3), coeffs, max_abs);
}
