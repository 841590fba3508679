// Built for AVX2 alone; called only on processors that have it.

#include <immintrin.h>

#include "codecs/audio/aac/aac_pcm.h"

namespace {

// A loop of its own for each stride: the compiler keeps the test of the
// stride inside a shared one.
template <uint64_t stride>
uint64_t convert(const float *in, int16_t *out, uint64_t n) {
  const __m256 scale = _mm256_set1_ps(32768.0f), top = _mm256_set1_ps(32767.0f);
  // The pack works within each half, and the pair shuffle of stride 2 leaves
  // samples 0 1 4 5 | 2 3 6 7: one permutation of 32-bit pairs puts either
  // back in order.
  const __m256i order = stride == 1 ? _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)
                                    : _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto eight = [&](const float *at) -> __m256i {
    __m256 v;
    if constexpr (stride == 1)
      v = _mm256_loadu_ps(at);
    else
      v = _mm256_shuffle_ps(_mm256_loadu_ps(at), _mm256_loadu_ps(at + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_mul_ps(v, scale), top));
  };
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i packed = _mm256_packs_epi32(eight(in + i * stride), eight(in + (i + 8) * stride));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_permutevar8x32_epi32(packed, order));
  }
  return i;
}

}  // namespace

uint64_t aac_pcm_avx2(const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  if (stride == 1) return convert<1>(in, out, n);
  if (stride == 2) return convert<2>(in, out, n);
  return 0;
}
