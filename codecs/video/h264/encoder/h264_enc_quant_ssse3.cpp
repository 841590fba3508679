// The 4x4 quantiser with SSSE3 (built with -mssse3; called only where the
// processor has it): 16x16-bit products widened to 32 bits.
#include <tmmintrin.h>

#include "codecs/video/h264/encoder/h264_enc_transform.h"

int h264_quant_4x4_ssse3(int kind, int qp, const int16_t *in, int16_t *out) {
  const h264_quantiser_info_t &q = h264_quantiser_info_lut[static_cast<size_t>(qp)][static_cast<size_t>(kind)];
  const __m128i rounding = _mm_set1_epi32(q.rounding);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(q.shift));
  const __m128i limit = _mm_set1_epi16(H264_MAX_LEVEL);
  __m128i is_zero[2];
  for (int half = 0; half < 2; half++) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8 * half));
    __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q.mf + 8 * half));
    __m128i magnitude = _mm_abs_epi16(c);  // -32768 reads as 32768 unsigned
    __m128i lo = _mm_mullo_epi16(magnitude, m);
    __m128i hi = _mm_mulhi_epu16(magnitude, m);
    __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), rounding), shift);
    __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), rounding), shift);
    __m128i level = _mm_min_epi16(_mm_packs_epi32(p0, p1), limit);
    level = _mm_sign_epi16(level, c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * half), level);
    is_zero[half] = _mm_cmpeq_epi16(level, _mm_setzero_si128());
  }
  // One byte of 1 per zero level, summed by the SAD instruction: a
  // population count would be a library call in this build.
  const __m128i ones = _mm_and_si128(_mm_packs_epi16(is_zero[0], is_zero[1]), _mm_set1_epi8(1));
  const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
  return 16 - _mm_cvtsi128_si32(sums) - _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

int h264_quant_2x2_ssse3(int kind, int qp, const int16_t *in, int16_t *out) {
  const h264_quantiser_info_t &q = h264_quantiser_info_lut[static_cast<size_t>(qp)][static_cast<size_t>(kind)];
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
  const __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q.mf));
  const __m128i magnitude = _mm_abs_epi16(c);
  const __m128i products = _mm_unpacklo_epi16(_mm_mullo_epi16(magnitude, m), _mm_mulhi_epu16(magnitude, m));
  const __m128i p = _mm_srl_epi32(_mm_add_epi32(products, _mm_set1_epi32(q.rounding)),
                                  _mm_cvtsi32_si128(static_cast<int>(q.shift)));
  __m128i level = _mm_min_epi16(_mm_packs_epi32(p, p), _mm_set1_epi16(H264_MAX_LEVEL));
  level = _mm_sign_epi16(level, c);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), level);
  // A 1 in the low byte of each zero level, summed over the four.
  const __m128i ones = _mm_and_si128(_mm_cmpeq_epi16(level, _mm_setzero_si128()), _mm_set1_epi16(1));
  const __m128i low = _mm_move_epi64(ones);
  return 4 - _mm_cvtsi128_si32(_mm_sad_epu8(low, _mm_setzero_si128()));
}
