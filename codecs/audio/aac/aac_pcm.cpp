#include "codecs/audio/aac/aac_pcm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>

#include "base/qzc/os/cpu_set.h"

namespace {

void portable(const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  // Clipped before the rounding, which has no answer beyond a long; NaN
  // goes to the top as in the vector kernels.
  for (uint64_t i = 0; i < n; i++) {
    const float v = in[i * stride] * 32768.0f;
    out[i] = !(v < 32767.0f) ? 32767 : v < -32768.0f ? -32768 : static_cast<int16_t>(lrintf(v));
  }
}

bool available(AAC_PCM_VARIANT variant) {
  switch (variant) {
    case AAC_PCM_PORTABLE:
      return true;
#if defined(__SSE2__)
    case AAC_PCM_SSE2:
      return true;
    case AAC_PCM_AVX2:
      return intel_cpu_features_available(CPU_FEATURE_AVX2);
#endif
    default:
      return false;
  }
}

// Each narrower kernel takes what the wider one left, if anything: a frame
// is most often whole groups of the widest.
void convert(AAC_PCM_VARIANT variant, const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  uint64_t done = 0;
#if defined(__SSE2__)
  if (variant == AAC_PCM_AVX2) done = aac_pcm_avx2(in, stride, out, n);
  if (variant >= AAC_PCM_SSE2 && done < n) done += aac_pcm_sse2(in + done * stride, stride, out + done, n - done);
#else
  (void)variant;
#endif
  if (done < n) portable(in + done * stride, stride, out + done, n - done);
}

}  // namespace

#if defined(__SSE2__)
uint64_t aac_pcm_sse2(const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  if (stride > 2) return 0;
  // Above the top the conversion would overflow, so values are clipped
  // there first; below the bottom it gives the smallest integer, which the
  // saturating pack makes -32768 as the clip would.
  const __m128 scale = _mm_set1_ps(32768.0f), top = _mm_set1_ps(32767.0f);
  auto four = [&](const float *at) -> __m128i {
    const __m128 v = stride == 1 ? _mm_loadu_ps(at)
                                 : _mm_shuffle_ps(_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(v, scale), top));
  };
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_packs_epi32(four(in + i * stride), four(in + (i + 4) * stride)));
  return i;
}
#endif

void aac_pcm_from_float(const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  static const AAC_PCM_VARIANT best = available(AAC_PCM_AVX2) ? AAC_PCM_AVX2
                                      : available(AAC_PCM_SSE2) ? AAC_PCM_SSE2
                                                                : AAC_PCM_PORTABLE;
  convert(best, in, stride, out, n);
}

bool aac_pcm_from_float_with(AAC_PCM_VARIANT variant, const float *in, uint64_t stride, int16_t *out, uint64_t n) {
  if (!available(variant)) return false;
  convert(variant, in, stride, out, n);
  return true;
}
