#pragma once
// Linear prediction helpers: analysis, line spectral frequencies and the
// direct-form filters that run with a caller-kept history.

#include "codecs/audio/ilbc/ilbc_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// a[0..ORDER] from ORDER frequencies in radians, ascending.
void ilbc_lsf_to_lpc(const float *lsf, float *a);
// Returns false when the polynomial does not give ORDER interlaced roots;
// lsf is then untouched.
bool ilbc_lpc_to_lsf(const float *a, float *lsf);
// Sum of a[i] * b[i] over n samples, in four running sums so that the
// additions do not wait on each other: sample i goes to sum i % 4, those
// after the last whole four to the first. Inline, so that the pitch
// searches' fixed lengths unroll and their lags overlap.
inline float ilbc_dot(const float *a, const float *b, int n) {
  int i = 0;
#if defined(__SSE2__)
  __m128 s = _mm_setzero_ps();
#pragma GCC unroll 20
  for (; i + 4 <= n; i += 4) s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  float sum[4];
  _mm_storeu_ps(sum, s);
#else
  float sum[4] = {};
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; l++) sum[l] += a[i + l] * b[i + l];
#endif
  for (; i < n; i++) sum[0] += a[i] * b[i];
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}
// Autocorrelation lags 0..ORDER of x[0..n).
void ilbc_autocorr(const float *x, int n, float *r);
void ilbc_levinson(const float *r, float *a);
void ilbc_bw_expand(float *out, const float *in, float chirp);
// Keeps every set of ORDER frequencies ordered, spaced and inside (0, pi).
void ilbc_lsf_check(float *lsf, int sets);
// a = lpc of coef * lsf1 + (1 - coef) * lsf2.
void ilbc_lsf_interpolate(float *a, const float *lsf1, const float *lsf2, float coef);

// y = A(z) x; mem holds the last ORDER inputs, oldest first.
void ilbc_ana_filter(const float *in, const float *a, int n, float *out, float *mem);
// In-place 1/A(z); mem holds the last ORDER outputs, oldest first.
void ilbc_synt_filter(float *io, const float *a, int n, float *mem);
// In-place 1/A(z) where io[-ORDER..-1] is the history.
void ilbc_all_pole(float *io, const float *a, int n);
// Second-order section used for the input and output high-pass filters;
// mem holds x[-1], x[-2], y[-1], y[-2].
void ilbc_biquad(const float *in, float *out, int n, const float *zero, const float *pole, float *mem);
