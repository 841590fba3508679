// Quantiser, zigzag and the block load, store and half-pel prediction.

#include "codecs/video/h263/h263_block.h"

#include <cstdlib>
#include <cstring>

const uint8_t h263_zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

int8_t h263_quantise(int32_t value, int32_t qp) {
  int32_t magnitude = value < 0 ? -value : value;
  int32_t c = (qp & 1) ? qp : qp - 1;
  if (magnitude < c) return 0;
  int32_t level = (magnitude - c) / (2 * qp);
  if (level > 127) level = 127;
  return static_cast<int8_t>(value < 0 ? -level : level);
}

void h263_fdct_quant(int16_t *dc, int32_t intra, int16_t levels[64], int32_t *count,
                     const int16_t block[64], int32_t qp) {
  if (qp < 1 || qp > 31) return;
  int16_t coefficients[64];
  h263_fdct8x8(coefficients, block);
  int16_t scan[64];
  int n = 0;
  for (int i = 0; i < 64; i++) {
    scan[i] = coefficients[h263_zigzag[i]];
    if (scan[i] != 0) n = i + 1;
  }
  auto clamp_value = [](int32_t v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; };
  int32_t last = 0;
  if (intra) {
    int32_t c = scan[0];
    int32_t d = c < 2036 ? ((c + 4) & ~7) : 2032;
    if (d < 16) d = 8;
    *dc = static_cast<int16_t>(d);
    for (int i = 1; i < n; i++) {
      levels[i - 1] = h263_quantise(clamp_value(scan[i]), qp);
      if (levels[i - 1] != 0) last = i;
    }
    *count = last;
  } else {
    for (int i = 0; i < n; i++) {
      levels[i] = h263_quantise(clamp_value(scan[i]), qp);
      if (levels[i] != 0) last = i + 1;
    }
    *count = last;
  }
}

void h263_dequant_idct(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64],
                       int32_t count, int32_t qp) {
  int16_t block[64];
  memset(block, 0, sizeof block);
  int at = 0;
  if (intra) block[h263_zigzag[at++]] = static_cast<int16_t>(dc);
  const int32_t odd_fix = (qp & 1) ? 0 : 1;
  for (int i = 0; i < count && at < 64; i++, at++) {
    int32_t level = levels[i];
    if (level == 0) continue;
    int32_t magnitude = level < 0 ? -level : level;
    int32_t v = qp * (2 * magnitude + 1) - odd_fix;
    if (level < 0) v = -v;
    if (v < -2048) v = -2048;
    if (v > 2047) v = 2047;
    block[h263_zigzag[at]] = static_cast<int16_t>(v);
  }
  h263_idct8x8(out, block);
  for (int i = 0; i < 64; i++) {
    if (out[i] < -256) out[i] = -256;
    if (out[i] > 255) out[i] = 255;
  }
}

void h263_block_load(const image_t *picture, int plane, int16_t out[64], int x, int y) {
  const uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
  for (int r = 0; r < 8; r++, p += picture->pitch[plane])
    for (int c = 0; c < 8; c++) out[r * 8 + c] = p[c];
}

void h263_block_store(image_t *picture, int plane, const int16_t in[64], int x, int y) {
  uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
  for (int r = 0; r < 8; r++, p += picture->pitch[plane])
    for (int c = 0; c < 8; c++) p[c] = static_cast<uint8_t>(in[r * 8 + c]);
}

namespace {

// Integer start and half flag of one vector component in the plane's units.
void split_vector(int plane, int mv, int *integer, int *half) {
  if (plane == 0) {
    *integer = mv / 2;
    *half = mv % 2 != 0;
  } else {
    *integer = mv / 4;
    *half = mv % 4 != 0;
  }
  if (mv < 0 && *half) *integer -= 1;
}

// Samples of the plane that hold decoded data: the picture rounded up to
// whole macroblocks, which the memory layout keeps room for.
void plane_extent(const image_t *picture, int plane, int *width, int *height) {
  int w = (picture->width + 15) & ~15, h = (picture->height + 15) & ~15;
  *width = plane == 0 ? w : w / 2;
  *height = plane == 0 ? h : h / 2;
}

}  // namespace

bool h263_block_predict_inside(const image_t *reference, int plane, int x, int y, int mvx,
                               int mvy) {
  int ix, hx, iy, hy, width, height;
  split_vector(plane, mvx, &ix, &hx);
  split_vector(plane, mvy, &iy, &hy);
  plane_extent(reference, plane, &width, &height);
  int left = x + ix, top = y + iy;
  return left >= 0 && top >= 0 && left + 8 + hx <= width && top + 8 + hy <= height;
}

void h263_block_predict(const image_t *reference, int plane, int16_t out[64], int x, int y,
                        int mvx, int mvy, int rounding) {
  int ix, hx, iy, hy;
  split_vector(plane, mvx, &ix, &hx);
  split_vector(plane, mvy, &iy, &hy);
  const int pitch = reference->pitch[plane];
  const uint8_t *a = reference->plane[plane] + (y + iy) * pitch + (x + ix);
  if (!hx && !hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++) out[r * 8 + c] = a[c];
  } else if (hx && !hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++) out[r * 8 + c] = static_cast<int16_t>((a[c] + a[c + 1] + 1 - rounding) >> 1);
  } else if (!hx && hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++)
        out[r * 8 + c] = static_cast<int16_t>((a[c] + a[c + pitch] + 1 - rounding) >> 1);
  } else {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++)
        out[r * 8 + c] = static_cast<int16_t>(
            (a[c] + a[c + 1] + a[c + pitch] + a[c + pitch + 1] + 2 - rounding) >> 2);
  }
}
