// SSSE3 dequantiser: one byte shuffle takes the 16 coefficients from scan to
// raster order.
#include <tmmintrin.h>

#include "codecs/video/h264/common/h264_transform.h"
#include "codecs/video/h264/common/h264_transform_x86.h"

namespace {

// 16-bit products of a row pair, widened, rounded and shifted, packed back.
inline __m128i scale(__m128i v, __m128i s, int qp, const h264_dequant_entry_t &e) {
  const __m128i lo = _mm_mullo_epi16(v, s), hi = _mm_mulhi_epi16(v, s);
  __m128i a = _mm_unpacklo_epi16(lo, hi), b = _mm_unpackhi_epi16(lo, hi);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(e.word >> 27));
  if (qp < 24) {
    const __m128i round = _mm_set1_epi32(e.round);
    a = _mm_sra_epi32(_mm_add_epi32(a, round), shift);
    b = _mm_sra_epi32(_mm_add_epi32(b, round), shift);
  } else {
    a = _mm_sll_epi32(a, shift);
    b = _mm_sll_epi32(b, shift);
  }
  return _mm_packs_epi32(a, b);
}

}  // namespace

void h264_dequant_16_vector(const int32_t *block, int qp, int16_t *out) {
  __m128i lo, hi;
  h264_load_scan_saturated(block, &lo, &hi);
  const h264_dequant_entry_t &e = h264_dequant_lut[qp];
  const short even = static_cast<short>(e.word & 0x1FF);
  const short mixed = static_cast<short>((e.word >> 9) & 0x1FF);
  const short odd = static_cast<short>((e.word >> 18) & 0x1FF);
  const __m128i s = _mm_setr_epi16(even, mixed, even, mixed, mixed, odd, mixed, odd);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), scale(lo, s, qp, e));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), scale(hi, s, qp, e));
}
