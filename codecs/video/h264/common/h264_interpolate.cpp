// Portable motion-compensation sample routines and their entry points.
#include "codecs/video/h264/common/h264_interpolate.h"

#include <cstddef>
#include <cstring>

#include "codecs/video/h264/common/h264_filter_kernels.h"

namespace {

// Computes motion-compensated predictions one sample at a time: six-tap luma, bilinear chroma and
// plain row copies. `luma_source` supplies whole samples, raw filter sums and clipped half samples
// around the block's position, and the luma routine picks or averages these by fraction. The SSE2
// and SSSE3 kernels hand block shapes they do not cover to the portable routines, which therefore
// never go through the kernel table. The entry points without the suffix fetch the table in use
// and forward their arguments.
inline int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// The weights add up to 32, so one pass is scaled back by a shift of 5 and two passes by 10. For
// byte input the sum lies between -2550 and 10710.
inline int tap6(int a, int b, int c, int d, int e, int f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}
// Halves round up, so avg(3, 4) is 4; _mm_avg_epu8 in the SSSE3 kernels rounds the same way.
inline int avg(int a, int b) { return (a + b + 1) >> 1; }

// Samples of one block, all relative to its integer position.
struct luma_source {
  const uint8_t *s;
  ptrdiff_t pitch;
  int g(int i, int j) const { return s[j * pitch + i]; }
  // Unrounded horizontal sum between (i, j) and (i + 1, j).
  int b1(int i, int j) const {
    const uint8_t *p = s + j * pitch + i;
    return tap6(p[-2], p[-1], p[0], p[1], p[2], p[3]);
  }
  int h1(int i, int j) const {
    const uint8_t *p = s + j * pitch + i;
    return tap6(p[-2 * pitch], p[-pitch], p[0], p[pitch], p[2 * pitch], p[3 * pitch]);
  }
  // Adding 16 rounds to nearest: a flat area of 100 sums to 3200, and 3216 >> 5 is 100. The clip
  // is needed because the negative taps can overshoot at sharp edges.
  int b(int i, int j) const { return clip1((b1(i, j) + 16) >> 5); }
  int h(int i, int j) const { return clip1((h1(i, j) + 16) >> 5); }
};

}  // namespace

void h264_luma_block_interpolate_portable(int x, int y, int x_frac, int y_frac, int width,
                                          int height, const uint8_t *ref_plane, int ref_pitch,
                                          uint8_t *dst, int dst_pitch) {
  // Without this return, position 0 would fall into the switch's default and be filtered as
  // position 15.
  if (x_frac == 0 && y_frac == 0) return;
  const luma_source src{ref_plane + static_cast<ptrdiff_t>(y) * ref_pitch + x, ref_pitch};
  // Horizontal sums of rows -2..height+2, kept for the centre sample.
  int16_t mid[21][16];
  const bool centre = x_frac == 2 || y_frac == 2;
  // True for positions 6, 9, 10, 11 and 14, the ones that call jv(). Elsewhere `mid` stays
  // uninitialised and must not be read.
  if (centre && !(x_frac == 2 && y_frac == 0) && !(x_frac == 0 && y_frac == 2)) {
    // Row j of `mid` holds source row j - 2, so a height of 16 fills all 21 rows. The raw sums fit
    // int16_t.
    for (int j = 0; j < height + 5; j++)
      for (int i = 0; i < width; i++) mid[j][i] = static_cast<int16_t>(src.b1(i, j - 2));
  }
  // Filters rows j - 2 to j + 3 of the horizontal sums vertically. Rounding happens only here,
  // once for both passes: flat 100 gives 3200, then 102400, and 102912 >> 10 is 100. Starting from
  // the rounded b() would change results.
  auto jv = [&](int i, int j) {
    return clip1(
        (tap6(mid[j][i], mid[j + 1][i], mid[j + 2][i], mid[j + 3][i], mid[j + 4][i], mid[j + 5][i]) +
         512) >>
        10);
  };
  for (int j = 0; j < height; j++) {
    uint8_t *d = dst + static_cast<ptrdiff_t>(j) * dst_pitch;
    for (int i = 0; i < width; i++) {
      int v;
      // For example, x_frac 3 and y_frac 1 give 13: the horizontal half sample of this row
      // averaged with the vertical one a column to the right.
      switch (x_frac * 4 + y_frac) {
        case 1: v = avg(src.g(i, j), src.h(i, j)); break;          // d
        case 2: v = src.h(i, j); break;                             // h
        case 3: v = avg(src.g(i, j + 1), src.h(i, j)); break;      // n
        case 4: v = avg(src.g(i, j), src.b(i, j)); break;          // a
        case 5: v = avg(src.b(i, j), src.h(i, j)); break;          // e
        case 6: v = avg(jv(i, j), src.h(i, j)); break;             // i
        case 7: v = avg(src.b(i, j + 1), src.h(i, j)); break;      // p
        case 8: v = src.b(i, j); break;                             // b
        case 9: v = avg(jv(i, j), src.b(i, j)); break;             // f
        case 10: v = jv(i, j); break;                               // j
        case 11: v = avg(jv(i, j), src.b(i, j + 1)); break;        // q
        case 12: v = avg(src.g(i + 1, j), src.b(i, j)); break;     // c
        case 13: v = avg(src.b(i, j), src.h(i + 1, j)); break;     // g
        case 14: v = avg(jv(i, j), src.h(i + 1, j)); break;        // k
        default: v = avg(src.b(i, j + 1), src.h(i + 1, j)); break; // r
      }
      d[i] = static_cast<uint8_t>(v);
    }
  }
}

void h264_chroma_block_interpolate_portable(uint8_t *dst, int dst_pitch, const uint8_t *src,
                                            int src_pitch, int weight_a, int weight_b,
                                            int weight_c, int weight_d, int width, int height) {
  for (int j = 0; j < height; j++) {
    // Row `s1` is read even when its weights are 0, so the row below the block must exist then
    // too.
    const uint8_t *s0 = src + static_cast<ptrdiff_t>(j) * src_pitch, *s1 = s0 + src_pitch;
    uint8_t *d = dst + static_cast<ptrdiff_t>(j) * dst_pitch;
    // No clip is needed, since weights summing to 64 keep the result within a byte. With weights
    // 32, 32, 0, 0, samples 10 and 20 give 992 >> 6, which is 15.
    for (int i = 0; i < width; i++)
      d[i] = static_cast<uint8_t>((weight_a * s0[i] + weight_b * s0[i + 1] + weight_c * s1[i] +
                                   weight_d * s1[i + 1] + 32) >> 6);
  }
}

void h264_copy_rectangle_u8_portable(const uint8_t *src, int src_pitch, uint8_t *dst,
                                     int dst_pitch, int width, int height) {
  // Copying row by row leaves the bytes between `width` and the pitch untouched. Source and
  // destination rows must not overlap, as memcpy requires.
  for (int j = 0; j < height; j++)
    memcpy(dst + static_cast<ptrdiff_t>(j) * dst_pitch, src + static_cast<ptrdiff_t>(j) * src_pitch,
           static_cast<size_t>(width));
}

void h264_luma_block_interpolate(int x, int y, int x_frac, int y_frac, int width, int height,
                                 const uint8_t *ref_plane, int ref_pitch, uint8_t *dst,
                                 int dst_pitch) {
  // The table is fetched on each call, so a forced variant takes effect from the next block.
  h264_filter_kernels_get()->luma_interpolate(x, y, x_frac, y_frac, width, height, ref_plane,
                                              ref_pitch, dst, dst_pitch);
}

void h264_chroma_block_interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch,
                                   int weight_a, int weight_b, int weight_c, int weight_d,
                                   int width, int height) {
  h264_filter_kernels_get()->chroma_interpolate(dst, dst_pitch, src, src_pitch, weight_a,
                                                weight_b, weight_c, weight_d, width, height);
}

void h264_chroma_pair_interpolate_each(const h264_filter_kernels *k, uint8_t *dst_cb, uint8_t *dst_cr,
                                       int dst_pitch, const uint8_t *src_cb, const uint8_t *src_cr, int src_pitch,
                                       int dx, int dy, int width, int height) {
  // With dx 2 and dy 3 the weights are 30, 10, 18 and 6, which sum to 64. Both planes share them
  // because they move by the same vector.
  const int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
  k->chroma_interpolate(dst_cb, dst_pitch, src_cb, src_pitch, a, b, c, d, width, height);
  k->chroma_interpolate(dst_cr, dst_pitch, src_cr, src_pitch, a, b, c, d, width, height);
}

void h264_copy_rectangle_u8(const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch,
                            int width, int height) {
  h264_filter_kernels_get()->copy_rectangle(src, src_pitch, dst, dst_pitch, width, height);
}
