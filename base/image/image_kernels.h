#pragma once
// Row kernels behind the converters, scalers and the Gaussian. Every variant
// gives the bytes of the portable one and touches only the row's width: the
// vector loops finish with a scalar tail.

#include <cstddef>
#include <cstdint>

enum IMAGE_KERNEL_VARIANT : int {
  IMAGE_KERNELS_PORTABLE = 0,
  IMAGE_KERNELS_SSE2 = 1,
  IMAGE_KERNELS_SSSE3 = 2,
  IMAGE_KERNELS_AVX2 = 3,
};

// Byte offsets of red, green and blue in a packed RGB pixel and its size.
struct image_rgb_layout {
  int r, g, b, bytes;
};

struct image_kernels {
  // Two YUYV rows of `width` pixels (even) to two luma rows and one chroma
  // row, each chroma sample the mean of the two rows' rounded up.
  void (*yuyv_to_i420_rows)(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0,
                            const uint8_t *s1, int width);
  void (*yuyv_to_nv12_rows)(uint8_t *y0, uint8_t *y1, uint8_t *uv, const uint8_t *s0,
                            const uint8_t *s1, int width);
  void (*i420_to_yuyv_row)(uint8_t *d, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                           int width);
  void (*uv_split_row)(uint8_t *u, uint8_t *v, const uint8_t *uv, int pairs);
  void (*uv_merge_row)(uint8_t *uv, const uint8_t *u, const uint8_t *v, int pairs);
  // n bytes between blocks that do not overlap.
  void (*copy_bytes)(uint8_t *d, const uint8_t *s, size_t n);
  // Two rows of packed RGB (any byte order, 3 or 4 bytes) to I420: luma per
  // pixel, block chroma.
  void (*rgb_to_i420_rows)(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0,
                           const uint8_t *s1, int width, image_rgb_layout layout);
  // Two I420 rows to packed RGB or RGBA (alpha 255) over 2x2 blocks.
  void (*i420_to_rgb_rows)(uint8_t *d0, uint8_t *d1, const uint8_t *y0, const uint8_t *y1,
                           const uint8_t *u, const uint8_t *v, int width, int bytes);
  // Truncating 2x2 and 4x4 means of `width` output samples.
  void (*box2_row)(uint8_t *d, const uint8_t *s0, const uint8_t *s1, int width);
  void (*box4_row)(uint8_t *d, const uint8_t *const s[4], int width);
  // Horizontal 5-tap Gaussian: d[i] from s[i..i+4].
  void (*gauss5_h_row)(uint16_t *d, const uint8_t *s, int count);
  // Vertical 5-tap Gaussian of five horizontal results into bytes.
  void (*gauss5_v_row)(uint8_t *d, const uint16_t *const h[5], int count);
  // Area averaging of one source row, eight outputs a group: each output
  // the rounded 15-bit sum of its taps' weighted samples.
  void (*area_row)(uint32_t *out, const uint8_t *s, const struct image_area_group *groups, int count);
  // The vertical pass over `count` row sums m: inside an output row the
  // accumulators take c * m; at its last source row the output is
  // (c * m + acc) >> 15 and the accumulators restart at rest * m.
  void (*area_accumulate)(uint32_t *acc, const uint32_t *m, uint32_t c, int count);
  void (*area_emit)(uint8_t *out, uint32_t *acc, const uint32_t *m, uint32_t c, uint32_t rest, int count);
  // The bilinear resampler's passes: a source row's horizontal samples, eight
  // a group, and the vertical blend of two such rows with weight fy.
  void (*bilinear_h_row)(uint8_t *h, const uint8_t *s, const struct image_bilinear_group *groups, int count);
  void (*bilinear_v_row)(uint8_t *d, const uint8_t *h0, const uint8_t *h1, uint32_t fy, int count);
};

// Eight outputs of an area row as two runs of four, each run reading 16
// source bytes from its base. In half h, word j of run r (bytes 16r..16r+15
// of pick[h], words 8r..8r+7 of weight[h]) is tap j % 4 of output
// 8g + 4r + 2h + j / 4: pick holds the tap's byte offset from the base (then
// 0x80), or 0x80 twice for no sample; weight its weight (0 to 32767).
struct image_area_group {
  uint8_t pick[2][32];
  int16_t weight[2][16];
  int32_t base[2];
};

// The process-wide kernels: the first call picks the best the processor has.
const image_kernels *image_kernels_get();
// Test hook: forces a variant; false (nothing changed) when the processor
// lacks it.
bool image_kernels_force(int variant);
const char *image_kernels_variant_name(int variant);

// Tables of each variant; a variant fills only what it speeds up, on top of
// the one below it.
void image_kernels_fill_portable(image_kernels *k);
void image_kernels_fill_sse2(image_kernels *k);
void image_kernels_fill_ssse3(image_kernels *k);
void image_kernels_fill_avx2(image_kernels *k);
// Eight outputs of a bilinear row from 16 source bytes at base: output i
// blends the bytes at offsets left[2i] and right[2i] (left[2i + 1] and
// right[2i + 1] are 0x80) with 16-bit weight[i] on the right one.
struct image_bilinear_group {
  uint8_t left[16], right[16];
  uint16_t weight[8];
  int32_t base;
};

// The resampler's rounded 16-bit blend.
inline uint32_t image_lerp16(uint32_t a, uint32_t b, uint32_t w) { return ((65535 - w) * a + w * b + 32767) >> 16; }

// The portable table, for the vector kernels' row tails.
const image_kernels &image_kernels_portable();

// The fixed-point rules every variant follows.
inline int image_clamp255(int x) { return x < 0 ? 0 : x > 255 ? 255 : x; }
inline int image_sat_chroma(int x) { return x < -128 ? 0 : x > 127 ? 255 : x + 128; }
inline int image_luma(int r, int g, int b) { return (306 * r + 601 * g + 117 * b + 512) >> 10; }
