// The 4x4 forward transform and zig-zag scan with SSE4.1 (built with
// -msse4.1; called only where the processor has it).
#include <smmintrin.h>

#include "codecs/video/h264/h264_enc_transform.h"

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
// value of raster position r sits at (r % 4) * 4 + r / 4.
struct scan_masks {
  __m128i from_low[2], from_high[2];
  scan_masks() {
    alignas(16) int8_t m[4][16];
    for (int half = 0; half < 2; half++)
      for (int k = 0; k < 8; k++) {
        int r = h264_zigzag_4x4[static_cast<size_t>(8 * half + k)];
        int t = (r % 4) * 4 + r / 4;
        for (int b = 0; b < 2; b++) {
          m[half][2 * k + b] = static_cast<int8_t>(t < 8 ? 2 * t + b : -128);
          m[2 + half][2 * k + b] = static_cast<int8_t>(t >= 8 ? 2 * (t - 8) + b : -128);
        }
      }
    for (int i = 0; i < 2; i++) {
      from_low[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(m[i]));
      from_high[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(m[2 + i]));
    }
  }
};

const scan_masks &masks() {
  static const scan_masks m;
  return m;
}

}  // namespace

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
  __m128i low = _mm_unpacklo_epi64(r0, r1);
  __m128i high = _mm_unpacklo_epi64(r2, r3);
  const scan_masks &m = masks();
  __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(low, m.from_low[0]), _mm_shuffle_epi8(high, m.from_high[0]));
  __m128i out1 = _mm_or_si128(_mm_shuffle_epi8(low, m.from_low[1]), _mm_shuffle_epi8(high, m.from_high[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs), out0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(coeffs + 8), out1);
  __m128i largest = _mm_max_epu16(_mm_abs_epi16(out0), _mm_abs_epi16(out1));
  // The smallest complement is the largest value.
  __m128i least = _mm_minpos_epu16(_mm_xor_si128(largest, _mm_set1_epi16(-1)));
  *max_abs = static_cast<int16_t>(0xFFFF - _mm_extract_epi16(least, 0));
}
