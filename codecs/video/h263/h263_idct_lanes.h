#pragma once
// The inverse transform in 32-bit lanes, eight columns (then rows) at once,
// giving exactly the 64-bit butterflies' result for inputs within
// idct_narrow_limit. Only a build with AVX2 includes it: elsewhere the
// 32-bit products are emulated.
//
// The second pass's products and both passes' final C4 products outgrow 32
// bits, so their factors are split into a high part and a 12- or 15-bit
// low part: the high products are exact multiples of the shift and the low
// ones, rounded, stay far inside 32 bits.

#include "codecs/video/h263/h263_fdct_lanes.h"

namespace {

// round_shift(a * c, 15) for |a| < 2^25.
[[gnu::always_inline]] inline lanes mul_round15(lanes a, int32_t c) {
  return (a >> 15) * c + (((a & 0x7fff) * c + (1 << 14)) >> 15);
}

// round_shift(a * c + b * d, 12) for |a|, |b| < 2^20.
[[gnu::always_inline]] inline lanes mul2_round12(lanes a, int32_t c, lanes b, int32_t d) {
  return (a >> 12) * c + (b >> 12) * d + (((a & 0xfff) * c + (b & 0xfff) * d + (1 << 11)) >> 12);
}

// The butterflies after the products, the same in both passes.
[[gnu::always_inline]] inline void idct_lanes_end(lanes *out, lanes u, lanes m, lanes w, lanes A, lanes o,
                                                  lanes v, lanes r, lanes t) {
  lanes K = mul_round15(r + t - o - v, C4);
  lanes L = mul_round15(r + v - o - t, C4);
  out[0] = u + w + o + r;
  out[1] = m + A + K;
  out[2] = m - A + L;
  out[3] = u - w + t + v;
  out[4] = u - w - t - v;
  out[5] = m - A - L;
  out[6] = m + A - K;
  out[7] = u + w - o - r;
}

// Inputs 4 to 7, known to be zero where `Low`: the compiler then drops
// their products.
template <bool Low>
[[gnu::always_inline]] inline void upper_inputs(lanes *X4, const lanes *X) {
  for (int i = 0; i < 4; i++) X4[i] = Low ? lanes{} : X[4 + i];
}

// idct_1d with k = 4 on eight columns: every product fits 32 bits.
template <bool Low>
[[gnu::always_inline]] inline void idct_lanes_first(lanes *out, const lanes *in) {
  lanes X[8] = {in[0], in[1], in[2], in[3]};
  upper_inputs<Low>(X + 4, in);
  const lanes half = lanes{} + (1 << 11);
  lanes u = ((4 * X[0] + 4 * X[4]) * C4 + half) >> 12;
  lanes m = ((4 * X[0] - 4 * X[4]) * C4 + half) >> 12;
  lanes w = (X[2] * (4 * C2) + X[6] * (4 * S2) + half) >> 12;
  lanes A = (X[2] * (4 * S2) - X[6] * (4 * C2) + half) >> 12;
  lanes o = (X[3] * (4 * C3) + X[5] * (4 * S3) + half) >> 12;
  lanes v = (X[5] * (4 * C3) - X[3] * (4 * S3) + half) >> 12;
  lanes r = (X[1] * (4 * C1) + X[7] * (4 * S1) + half) >> 12;
  lanes t = (X[1] * (4 * S1) - X[7] * (4 * C1) + half) >> 12;
  idct_lanes_end(out, u, m, w, A, o, v, r, t);
}

// idct_1d with k = 1, with split factors.
template <bool Low>
[[gnu::always_inline]] inline void idct_lanes_second(lanes *out, const lanes *in) {
  lanes X[8] = {in[0], in[1], in[2], in[3]};
  upper_inputs<Low>(X + 4, in);
  const lanes zero = lanes{};
  lanes u = mul2_round12(X[0] + X[4], C4, zero, 0);
  lanes m = mul2_round12(X[0] - X[4], C4, zero, 0);
  lanes w = mul2_round12(X[2], C2, X[6], S2);
  lanes A = mul2_round12(X[2], S2, X[6], -C2);
  lanes o = mul2_round12(X[3], C3, X[5], S3);
  lanes v = mul2_round12(X[5], C3, X[3], -S3);
  lanes r = mul2_round12(X[1], C1, X[7], S1);
  lanes t = mul2_round12(X[1], S1, X[7], -C1);
  idct_lanes_end(out, u, m, w, A, o, v, r, t);
}

// `Low`: every coefficient lies in the top-left 4x4 quarter, so half the
// inputs of both passes are zero.
template <bool Low>
inline void idct8x8_narrow(int16_t out[64], const int16_t in[64]) {
  transform8x8_lanes(
      out, in, [](lanes *y, const lanes *x) { idct_lanes_first<Low>(y, x); },
      [](lanes *y, const lanes *x) { idct_lanes_second<Low>(y, x); }, 512, 10);
}

}  // namespace
