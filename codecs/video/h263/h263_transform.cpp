// The 8x8 transforms in the orthonormal scale of H.263 (a flat block of m
// has DC 8m), fixed point with Q15 cosines.
//
// The inverse keeps three more fraction bits through both passes than the
// forward one needs, rounding every constant product: flooring the products
// leaves a bias that IEEE 1180 measures as several times its limits, and
// encoder and decoder must use the same inverse anyway.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h263/h263_block.h"
#include "codecs/video/h263/h263_fdct_lanes.h"

namespace {

inline int64_t round_shift(int64_t v, int s) { return (v + (int64_t{1} << (s - 1))) >> s; }


// One 1-D forward butterfly over x[0], x[step] ... x[7 step]. `scale` is the
// input factor applied before the products (4 in the first pass), `shift`
// the product shift (15, or 16 for the halved sums of the second pass).
void fdct_1d(int64_t *y, const int64_t *x, int step, int64_t scale, int shift) {
  int64_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  int64_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
  int64_t s07 = scale * (x0 + x7 + x3 + x4), s16 = scale * (x2 + x5 + x1 + x6);
  y[0] = ((s07 + s16) * C4) >> shift;
  y[4] = ((s07 - s16) * C4) >> shift;
  int64_t t = scale * (x0 + x7 - x3 - x4), u = scale * (x1 + x6 - x2 - x5);
  y[2] = (t * C2 + u * S2) >> shift;
  y[6] = (t * S2 - u * C2) >> shift;
  int64_t v = (scale * (x1 + x2 - x5 - x6) * C4) >> 15;
  int64_t q = (scale * (x1 + x5 - x2 - x6) * C4) >> 15;
  int64_t a = scale * (x0 - x7), f = scale * (x3 - x4);
  int64_t w = a + v, A = f + q, a2 = a - v, f2 = f - q;
  y[1] = (w * C1 + A * S1) >> shift;
  y[7] = (w * S1 - A * C1) >> shift;
  y[3] = (a2 * C3 - f2 * S3) >> shift;
  y[5] = (a2 * S3 + f2 * C3) >> shift;
}

// One 1-D inverse butterfly; `k` multiplies every constant (4 in the first
// pass, which also scales X0 and X4 by 4), products are rounded >> 12.
void idct_1d(int64_t *out, const int64_t *X, int step, int64_t k) {
  int64_t X0 = X[0], X1 = X[step], X2 = X[2 * step], X3 = X[3 * step];
  int64_t X4 = X[4 * step], X5 = X[5 * step], X6 = X[6 * step], X7 = X[7 * step];
  int64_t u = round_shift((k * X0 + k * X4) * C4, 12);
  int64_t m = round_shift((k * X0 - k * X4) * C4, 12);
  int64_t w = round_shift(X2 * (k * C2) + X6 * (k * S2), 12);
  int64_t A = round_shift(X2 * (k * S2) - X6 * (k * C2), 12);
  int64_t o = round_shift(X3 * (k * C3) + X5 * (k * S3), 12);
  int64_t v = round_shift(X5 * (k * C3) - X3 * (k * S3), 12);
  int64_t r = round_shift(X1 * (k * C1) + X7 * (k * S1), 12);
  int64_t t = round_shift(X1 * (k * S1) - X7 * (k * C1), 12);
  int64_t K = round_shift((r + t - o - v) * C4, 15);
  int64_t L = round_shift((r + v - o - t) * C4, 15);
  out[0] = u + w + o + r;
  out[step] = m + A + K;
  out[2 * step] = m - A + L;
  out[3 * step] = u - w + t + v;
  out[4 * step] = u - w - t - v;
  out[5 * step] = m - A - L;
  out[6 * step] = m + A - K;
  out[7 * step] = u + w - o - r;
}

}  // namespace

using fdct_kernel = void (*)(int16_t out[64], const int16_t in[64]);
static_assert(fdct_narrow_limit >= 255, "samples and their differences take the narrow butterflies");

void h263_fdct8x8_narrow_generic(int16_t out[64], const int16_t in[64]) { fdct8x8_narrow(out, in); }

namespace {

// Whether any input lies beyond a narrow butterflies' limit.
bool beyond_narrow_limit(const int16_t in[64], int16_t limit) {
#if defined(__SSE2__)
  const __m128i above = _mm_set1_epi16(limit), below = _mm_set1_epi16(static_cast<int16_t>(-limit));
  __m128i outside = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi16(v, above), _mm_cmplt_epi16(v, below)));
  }
  return _mm_movemask_epi8(outside) != 0;
#else
  int32_t largest = 0;
  for (int i = 0; i < 64; i++) largest = std::max(largest, std::abs(static_cast<int32_t>(in[i])));
  return largest > limit;
#endif
}

}  // namespace

void h263_fdct8x8_samples(int16_t out[64], const int16_t in[64]) {
  // Eight 32-bit lanes are one AVX2 register; without it they are lowered to
  // pairs of SSE2 operations, with slow multiplications.
  static const fdct_kernel kernel =
      intel_cpu_features_available(CPU_FEATURE_AVX2) ? h263_fdct8x8_narrow_avx2 : h263_fdct8x8_narrow_generic;
  kernel(out, in);
}

void h263_fdct8x8(int16_t out[64], const int16_t in[64]) {
  if (beyond_narrow_limit(in, fdct_narrow_limit)) {
    h263_fdct8x8_wide(out, in);
    return;
  }
  h263_fdct8x8_samples(out, in);
}

void h263_fdct8x8_wide(int16_t out[64], const int16_t in[64]) {
  int64_t x[64], tmp[64];
  for (int i = 0; i < 64; i++) x[i] = in[i];
  for (int c = 0; c < 8; c++) {
    int64_t col[8];
    fdct_1d(col, x + c, 8, 4, 15);
    for (int r = 0; r < 8; r++) tmp[r * 8 + c] = col[r];
  }
  for (int r = 0; r < 8; r++) {
    int64_t row[8];
    fdct_1d(row, tmp + r * 8, 1, 1, 16);
    for (int c = 0; c < 8; c++) out[r * 8 + c] = saturate16((row[c] + 4) >> 3);
  }
}

namespace {

// Without AVX2 the lanes' 32-bit products are emulated, and the 64-bit
// butterflies with their shortcuts for sparse blocks are faster.
bool idct_lanes_pay() {
  static const bool pay = intel_cpu_features_available(CPU_FEATURE_AVX2);
  return pay;
}

}  // namespace

void h263_idct8x8(int16_t out[64], const int16_t in[64]) {
  if (idct_lanes_pay() && !beyond_narrow_limit(in, idct_narrow_limit)) {
    h263_idct8x8_narrow_avx2(out, in);
    return;
  }
  h263_idct8x8_wide(out, in);
}

void h263_idct8x8_low(int16_t out[64], const int16_t in[64]) {
  if (idct_lanes_pay() && !beyond_narrow_limit(in, idct_narrow_limit)) {
    h263_idct8x8_low_narrow_avx2(out, in);
    return;
  }
  h263_idct8x8_wide(out, in);
}

int16_t h263_idct8x8_flat(int16_t first) {
  // Both passes' butterflies with one input: each leaves a single product.
  return saturate16((round_shift(round_shift(int64_t{4} * first * C4, 12) * C4, 12) + 512) >> 10);
}

void h263_idct8x8_wide(int16_t out[64], const int16_t in[64]) {
  int64_t x[64], tmp[64];
  for (int i = 0; i < 64; i++) x[i] = in[i];
  // Most blocks are sparse. An empty column transforms to zeros, and a row
  // holding only its first value to that value's constant: both shortcuts
  // give exactly what the full butterflies give.
  for (int c = 0; c < 8; c++) {
    bool empty = true;
    for (int r = 0; r < 8 && empty; r++) empty = x[r * 8 + c] == 0;
    if (empty) {
      for (int r = 0; r < 8; r++) tmp[r * 8 + c] = 0;
      continue;
    }
    idct_1d(tmp + c, x + c, 8, 4);
  }
  for (int r = 0; r < 8; r++) {
    const int64_t *t = tmp + r * 8;
    if (t[1] == 0 && t[2] == 0 && t[3] == 0 && t[4] == 0 && t[5] == 0 && t[6] == 0 && t[7] == 0) {
      const int16_t v = saturate16((round_shift(t[0] * C4, 12) + 512) >> 10);
      for (int c = 0; c < 8; c++) out[r * 8 + c] = v;
      continue;
    }
    int64_t row[8];
    idct_1d(row, t, 1, 1);
    for (int c = 0; c < 8; c++) out[r * 8 + c] = saturate16((row[c] + 512) >> 10);
  }
}
