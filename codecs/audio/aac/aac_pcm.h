#pragma once
// Decoded float samples (full scale 1.0) as 16-bit, rounded to nearest-even
// as lrintf does and clipped. One call a sample would cost as much as a
// fifth of the library's decode, so they go eight or sixteen at a time
// where the processor allows.

#include <cstdint>

enum AAC_PCM_VARIANT : int {
  AAC_PCM_PORTABLE = 0,
  AAC_PCM_SSE2 = 1,
  AAC_PCM_AVX2 = 2,
};

// `n` samples taken every `stride` floats of `in` (1 for a plane, the
// channel count for interleaved samples of which the first channel is
// kept), with the best variant the processor has.
void aac_pcm_from_float(const float *in, uint64_t stride, int16_t *out, uint64_t n);

// The same with one variant; false, writing nothing, when the processor
// lacks it. Every variant gives the samples of the portable one, NaN as
// the top.
bool aac_pcm_from_float_with(AAC_PCM_VARIANT variant, const float *in, uint64_t stride, int16_t *out, uint64_t n);

// The vector kernels: each converts the whole groups of its width within
// `n` for strides 1 and 2, and returns how many samples it wrote.
uint64_t aac_pcm_sse2(const float *in, uint64_t stride, int16_t *out, uint64_t n);
uint64_t aac_pcm_avx2(const float *in, uint64_t stride, int16_t *out, uint64_t n);
