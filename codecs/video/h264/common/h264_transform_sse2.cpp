// SSE2 inverse transform with the add and clip: rows and columns each take
// one 4x4 transposition, four blocks' worth of 16-bit lanes idle.
#include <emmintrin.h>

#include <cstring>

#include "codecs/video/h264/common/h264_transform.h"

namespace {

inline __m128i load64(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }

inline void transpose(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  const __m128i ab = _mm_unpacklo_epi16(a, b), cd = _mm_unpacklo_epi16(c, d);
  const __m128i lo = _mm_unpacklo_epi32(ab, cd), hi = _mm_unpackhi_epi32(ab, cd);
  a = lo;
  b = _mm_srli_si128(lo, 8);
  c = hi;
  d = _mm_srli_si128(hi, 8);
}

// One 1-D pass over four lanes: the butterfly of the standard's transform.
inline void butterfly(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3) {
  const __m128i e0 = _mm_add_epi16(x0, x2), e1 = _mm_sub_epi16(x0, x2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(x1, 1), x3);
  const __m128i e3 = _mm_add_epi16(x1, _mm_srai_epi16(x3, 1));
  x0 = _mm_add_epi16(e0, e3);
  x1 = _mm_add_epi16(e1, e2);
  x2 = _mm_sub_epi16(e1, e2);
  x3 = _mm_sub_epi16(e0, e3);
}

inline void add_row(__m128i residual, const uint8_t *pred, uint8_t *dst) {
  int32_t p;
  memcpy(&p, pred, 4);
  const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(p), _mm_setzero_si128());
  const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_adds_epi16(px, residual), px));
  memcpy(dst, &out, 4);
}

}  // namespace

void h264_idct_add_sse2(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                        int dst_pitch) {
  __m128i r0 = load64(coeffs), r1 = load64(coeffs + 4), r2 = load64(coeffs + 8),
          r3 = load64(coeffs + 12);
  transpose(r0, r1, r2, r3);  // lane i of rk: row i, column k
  butterfly(r0, r1, r2, r3);
  transpose(r0, r1, r2, r3);  // lane j of rk: row k, column j
  butterfly(r0, r1, r2, r3);
  const __m128i bias = _mm_set1_epi16(32);
  __m128i rows[4] = {r0, r1, r2, r3};
  for (int y = 0; y < 4; y++)
    add_row(_mm_srai_epi16(_mm_adds_epi16(rows[y], bias), 6), pred + y * pred_pitch,
            dst + y * dst_pitch);
}

void h264_add_constant_4x4_sse2(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst, int dst_pitch) {
  // p + r clipped is p plus r saturating for r >= 0, p minus -r for r < 0;
  // beyond 255 either way saturates all the same. Both steps are taken, one
  // of them 0: the residual's sign is the data's, a branch on it a guess.
  const int r = residual < -255 ? -255 : residual > 255 ? 255 : residual;
  const __m128i up = _mm_set1_epi8(static_cast<char>(r & ~(r >> 31)));
  const __m128i down = _mm_set1_epi8(static_cast<char>(-r & (r >> 31)));
#pragma GCC unroll 4
  for (int y = 0; y < 4; y++) {
    int32_t p;
    memcpy(&p, pred + y * pred_pitch, 4);
    const __m128i v = _mm_cvtsi32_si128(p);
    const int32_t out = _mm_cvtsi128_si32(_mm_subs_epu8(_mm_adds_epu8(v, up), down));
    memcpy(dst + y * dst_pitch, &out, 4);
  }
}
