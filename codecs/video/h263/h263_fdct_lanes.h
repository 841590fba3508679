#pragma once
// The forward transform's 32-bit butterflies, eight blocks' columns (or
// rows) side by side, for each build of the kernel to compile with its own
// instruction set: everything here has internal linkage.

#include <cstdint>

namespace {

constexpr int32_t C4 = 23170;   // cos pi/4
constexpr int32_t C2 = 30274;   // cos pi/8
constexpr int32_t S2 = 12540;   // sin pi/8
constexpr int32_t C1 = 32138;   // cos pi/16
constexpr int32_t S1 = 6393;    // sin pi/16
constexpr int32_t C3 = 27246;   // cos 3pi/16
constexpr int32_t S3 = 18205;   // sin 3pi/16

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Eight values side by side, one per column (or row) being transformed.
typedef int32_t lanes __attribute__((vector_size(32)));

// Inputs up to this magnitude keep every product of both forward passes
// within 32 bits (bounded term by term, the largest, a2 * C3 - f2 * S3 of
// the second pass, stays under 1.8e9), so the narrow butterflies give
// exactly what the 64-bit ones give.
constexpr int32_t fdct_narrow_limit = 300;

// fdct_1d on eight sets of inputs at once: lane c of x[r] is input r of set c.
void fdct_lanes(lanes *y, const lanes *x, int32_t scale, int shift) {
  lanes s07 = scale * (x[0] + x[7] + x[3] + x[4]), s16 = scale * (x[2] + x[5] + x[1] + x[6]);
  y[0] = ((s07 + s16) * C4) >> shift;
  y[4] = ((s07 - s16) * C4) >> shift;
  lanes t = scale * (x[0] + x[7] - x[3] - x[4]), u = scale * (x[1] + x[6] - x[2] - x[5]);
  y[2] = (t * C2 + u * S2) >> shift;
  y[6] = (t * S2 - u * C2) >> shift;
  lanes v = (scale * (x[1] + x[2] - x[5] - x[6]) * C4) >> 15;
  lanes q = (scale * (x[1] + x[5] - x[2] - x[6]) * C4) >> 15;
  lanes a = scale * (x[0] - x[7]), f = scale * (x[3] - x[4]);
  lanes w = a + v, A = f + q, a2 = a - v, f2 = f - q;
  y[1] = (w * C1 + A * S1) >> shift;
  y[7] = (w * S1 - A * C1) >> shift;
  y[3] = (a2 * C3 - f2 * S3) >> shift;
  y[5] = (a2 * S3 + f2 * C3) >> shift;
}

void transpose(lanes *out, const lanes *in) {
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) out[c][r] = in[r][c];
}

// The forward transform of inputs within fdct_narrow_limit.
inline void fdct8x8_narrow(int16_t out[64], const int16_t in[64]) {
  lanes x[8], y[8], t[8];
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) x[r][c] = in[r * 8 + c];
  // Columns side by side, then rows side by side after a transpose.
  fdct_lanes(y, x, 4, 15);
  transpose(t, y);
  fdct_lanes(y, t, 1, 16);
  // y[k][r] is row r's coefficient k.
  for (int r = 0; r < 8; r++)
    for (int k = 0; k < 8; k++) out[r * 8 + k] = saturate16((y[k][r] + 4) >> 3);
}

}  // namespace

// The two builds of fdct8x8_narrow; the AVX2 one is built with -mavx2 and
// called only where the processor has it.
void h263_fdct8x8_narrow_generic(int16_t out[64], const int16_t in[64]);
void h263_fdct8x8_narrow_avx2(int16_t out[64], const int16_t in[64]);
