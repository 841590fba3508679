#pragma once
// The forward transform's 32-bit butterflies, eight blocks' columns (or
// rows) side by side, for each build of the kernel to compile with its own
// instruction set: everything here has internal linkage.

#include <cstdint>
#include <cstring>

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
// Inlined, with every loop around it unrolled, the eight rows stay in
// registers instead of going through the stack between the steps.
[[gnu::always_inline]] inline void fdct_lanes(lanes *y, const lanes *x, int32_t scale, int shift) {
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

// Inputs up to this magnitude keep the inverse's first pass under 2^19 and
// every product of its lanes, split where needed, within 32 bits (the
// dequantiser clamps to it).
constexpr int32_t idct_narrow_limit = 2048;

// Two registers' lanes picked by constant indices (GCC and clang spell it
// differently).
#if defined(__clang__)
#define H263_PICK(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define H263_PICK(a, b, ...) __builtin_shuffle(a, b, lanes{__VA_ARGS__})
#endif

// Eight rows of eight values each become eight columns. Unpacking pairs,
// then pairs of pairs, then halves keeps every step one shuffle of two
// registers instead of sixty-four moves through memory.
[[gnu::always_inline]] inline void transpose(lanes *out, const lanes *in) {
  lanes a[8], b[8];
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    a[i] = H263_PICK(in[i], in[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    a[i + 1] = H263_PICK(in[i], in[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 4) {
#pragma GCC unroll 2
    for (int j = 0; j < 2; j++) {
      b[i + 2 * j] = H263_PICK(a[i + j], a[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      b[i + 2 * j + 1] = H263_PICK(a[i + j], a[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    out[i] = H263_PICK(b[i], b[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[i + 4] = H263_PICK(b[i], b[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

#undef H263_PICK

typedef int16_t halves __attribute__((vector_size(16)));

// Rows in, a first pass over columns side by side, a transpose, a second
// pass over rows side by side; then (y + bias) >> shift, saturated to 16
// bits and turned back into rows.
template <typename First, typename Second>
[[gnu::always_inline]] inline void transform8x8_lanes(int16_t out[64], const int16_t in[64], First first,
                                                      Second second, int32_t bias, int shift) {
  lanes x[8], y[8], t[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; r++) {
    halves row;
    memcpy(&row, in + 8 * r, sizeof row);
    x[r] = __builtin_convertvector(row, lanes);
  }
  first(y, x);
  transpose(t, y);
  second(y, t);
  // y[k][r] is row r's output k.
  const lanes low = lanes{} - 32768, high = lanes{} + 32767;
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    lanes v = (y[k] + bias) >> shift;
    const lanes under = v < low, over = v > high;
    v = (under & low) | (~under & v);
    y[k] = (over & high) | (~over & v);
  }
  transpose(t, y);
#pragma GCC unroll 8
  for (int r = 0; r < 8; r++) {
    const halves row = __builtin_convertvector(t[r], halves);
    memcpy(out + 8 * r, &row, sizeof row);
  }
}

// The forward transform of inputs within fdct_narrow_limit.
inline void fdct8x8_narrow(int16_t out[64], const int16_t in[64]) {
  transform8x8_lanes(
      out, in, [](lanes *y, const lanes *x) { fdct_lanes(y, x, 4, 15); },
      [](lanes *y, const lanes *x) { fdct_lanes(y, x, 1, 16); }, 4, 3);
}

}  // namespace

// The two builds of fdct8x8_narrow; the AVX2 one is built with -mavx2 and
// called only where the processor has it.
void h263_fdct8x8_narrow_generic(int16_t out[64], const int16_t in[64]);
void h263_fdct8x8_narrow_avx2(int16_t out[64], const int16_t in[64]);
// The inverse in 32-bit lanes, inputs within idct_narrow_limit, AVX2 only;
// the second for blocks whose coefficients lie in the top-left 4x4.
void h263_idct8x8_narrow_avx2(int16_t out[64], const int16_t in[64]);
void h263_idct8x8_low_narrow_avx2(int16_t out[64], const int16_t in[64]);
