// SSE4.1 DC transforms: the Hadamard butterflies in 32-bit lanes, scaled with
// 32-bit multiplies.
#include <smmintrin.h>

#include "codecs/video/h264/common/h264_transform.h"
#include "codecs/video/h264/common/h264_transform_x86.h"

namespace {

inline __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

inline void transpose(__m128i &a, __m128i &b, __m128i &c, __m128i &d) {
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab0, cd0);
  b = _mm_unpackhi_epi64(ab0, cd0);
  c = _mm_unpacklo_epi64(ab1, cd1);
  d = _mm_unpackhi_epi64(ab1, cd1);
}

inline void hadamard(__m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3) {
  const __m128i s01 = _mm_add_epi32(x0, x1), d01 = _mm_sub_epi32(x0, x1);
  const __m128i s23 = _mm_add_epi32(x2, x3), d23 = _mm_sub_epi32(x2, x3);
  x0 = _mm_add_epi32(s01, s23);
  x1 = _mm_sub_epi32(s01, s23);
  x2 = _mm_sub_epi32(d01, d23);
  x3 = _mm_add_epi32(d01, d23);
}

inline __m128i wrap16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

inline __m128i sat16(const int32_t *p) {
  return _mm_cvtepi16_epi32(_mm_packs_epi32(load(p), load(p)));
}

}  // namespace

void h264_scan_hadamard_scale_sse41(const int32_t *dc, int16_t *out, int qp) {
  __m128i lo, hi;
  h264_load_scan_saturated(dc, &lo, &hi);
  __m128i r0 = _mm_cvtepi16_epi32(lo), r1 = _mm_cvtepi16_epi32(_mm_srli_si128(lo, 8));
  __m128i r2 = _mm_cvtepi16_epi32(hi), r3 = _mm_cvtepi16_epi32(_mm_srli_si128(hi, 8));
  transpose(r0, r1, r2, r3);
  hadamard(r0, r1, r2, r3);  // rk lane i: row i's output k
  transpose(r0, r1, r2, r3);
  hadamard(r0, r1, r2, r3);  // rk lane j: row k, column j
  const __m128i s = _mm_set1_epi32(weightScale4x4[qp % 6][0]);
  __m128i f[4] = {r0, r1, r2, r3};
  for (__m128i &v : f) {
    v = _mm_mullo_epi32(wrap16(v), s);
    if (qp >= 36) {
      v = _mm_sll_epi32(v, _mm_cvtsi32_si128(qp / 6 - 6));
    } else {
      v = _mm_add_epi32(v, _mm_set1_epi32(1 << (5 - qp / 6)));
      v = _mm_sra_epi32(v, _mm_cvtsi32_si128(6 - qp / 6));
    }
  }
  // Rows 0 and 1, then 2 and 3, reordered to luma4x4BlkIdx.
  const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_shuffle_epi8(_mm_packs_epi32(f[0], f[1]), order));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8),
                   _mm_shuffle_epi8(_mm_packs_epi32(f[2], f[3]), order));
}

void h264_chroma_dc_scale_sse41(const int32_t *dc, int16_t *out, int qp) {
  const __m128i c = sat16(dc);
  const __m128i p = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1));
  // [c0+c1, c0-c1, c2+c3, c2-c3]
  const __m128i u = _mm_blend_epi16(_mm_add_epi32(c, p), _mm_sub_epi32(p, c), 0xCC);
  const __m128i w = _mm_shuffle_epi32(u, _MM_SHUFFLE(1, 0, 3, 2));
  const __m128i f = _mm_blend_epi16(_mm_add_epi32(u, w), _mm_sub_epi32(w, u), 0xF0);
  __m128i v = _mm_mullo_epi32(f, _mm_set1_epi32(weightScale4x4[qp % 6][0]));
  v = _mm_srai_epi32(_mm_sll_epi32(v, _mm_cvtsi32_si128(qp / 6)), 5);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packs_epi32(v, v));
}
