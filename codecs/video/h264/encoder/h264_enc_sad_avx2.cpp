// AVX2 SAD kernels (built with -mavx2; chosen only where the processor has
// it): two rows of 16 samples in each vector, one in each lane, so a
// 16x16 block takes eight PSADBW where SSE2 takes sixteen.
#include <immintrin.h>

#include <cstddef>

#include "codecs/video/h264/encoder/h264_enc_sad.h"

namespace {

// Rows p and p + pitch, the first in the low lane.
inline __m256i two_rows(const uint8_t *p, ptrdiff_t pitch) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + pitch)), 1);
}

inline uint32_t total(__m256i sum) {
  const __m128i both = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(both) + _mm_cvtsi128_si32(_mm_srli_si128(both, 8)));
}

// The four sums in order. Each 64-bit element of a sum holds at most
// 8 x 255 x 8, so two share one of them as 32-bit halves.
inline void store_totals(__m256i s0, __m256i s1, __m256i s2, __m256i s3, uint32_t sad[4]) {
  const __m256i low = _mm256_add_epi32(s0, _mm256_slli_epi64(s1, 32));
  const __m256i high = _mm256_add_epi32(s2, _mm256_slli_epi64(s3, 32));
  const __m256i lanes = _mm256_add_epi32(_mm256_unpacklo_epi64(low, high), _mm256_unpackhi_epi64(low, high));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(sad),
                   _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1)));
}

}  // namespace

uint32_t h264_sad_16x16_avx2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  __m256i sum = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 2, a += 2 * a_pitch, b += 2 * b_pitch)
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(two_rows(a, a_pitch), two_rows(b, b_pitch)));
  return total(sum);
}

void h264_sad_16x16_x4_avx2(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                            uint32_t sad[4]) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  const uint8_t *r0 = ref[0], *r1 = ref[1], *r2 = ref[2], *r3 = ref[3];
  for (int y = 0; y < 16; y += 2) {
    const __m256i c = two_rows(cur, cur_pitch);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(c, two_rows(r0, ref_pitch)));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(c, two_rows(r1, ref_pitch)));
    s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(c, two_rows(r2, ref_pitch)));
    s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(c, two_rows(r3, ref_pitch)));
    cur += 2 * cur_pitch;
    r0 += 2 * ref_pitch;
    r1 += 2 * ref_pitch;
    r2 += 2 * ref_pitch;
    r3 += 2 * ref_pitch;
  }
  store_totals(s0, s1, s2, s3, sad);
}

void h264_sad_averaged_16x16_x4_avx2(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                     uint32_t sad[4]) {
  // The current block once, for all four candidates.
  __m256i rows[8];
  for (int y = 0; y < 8; y++) rows[y] = two_rows(cur + static_cast<ptrdiff_t>(2 * y) * cur_pitch, cur_pitch);
  __m256i sums[4];
  for (int k = 0; k < 4; k++) {
    const h264_averaged_block_t &m = candidates[k];
    const uint8_t *a = m.a, *b = m.b;
    __m256i sum = _mm256_setzero_si256();
    // A plain average of two skips the second pair.
    if (m.c == m.a && m.d == m.b && m.c_pitch == m.a_pitch && m.d_pitch == m.b_pitch) {
      for (int y = 0; y < 8; y++, a += 2 * m.a_pitch, b += 2 * m.b_pitch)
        sum = _mm256_add_epi64(sum,
                               _mm256_sad_epu8(rows[y], _mm256_avg_epu8(two_rows(a, m.a_pitch), two_rows(b, m.b_pitch))));
    } else {
      const uint8_t *c = m.c, *d = m.d;
      for (int y = 0; y < 8; y++, a += 2 * m.a_pitch, b += 2 * m.b_pitch, c += 2 * m.c_pitch, d += 2 * m.d_pitch)
        sum = _mm256_add_epi64(
            sum, _mm256_sad_epu8(rows[y], _mm256_avg_epu8(_mm256_avg_epu8(two_rows(a, m.a_pitch), two_rows(b, m.b_pitch)),
                                                          _mm256_avg_epu8(two_rows(c, m.c_pitch), two_rows(d, m.d_pitch)))));
    }
    sums[k] = sum;
  }
  store_totals(sums[0], sums[1], sums[2], sums[3], sad);
}
