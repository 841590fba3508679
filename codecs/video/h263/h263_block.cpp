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

namespace {

// ceil(2^24 / 2qp): a multiplication and a shift divide exactly by 2qp any
// numerator below 2^24 / 62, far above the 12-bit coefficients.
struct quantiser_reciprocals {
  uint32_t of[32];
  constexpr quantiser_reciprocals() : of() {
    for (uint32_t qp = 1; qp < 32; qp++) of[qp] = ((1u << 24) + 2 * qp - 1) / (2 * qp);
  }
};
constexpr quantiser_reciprocals kReciprocal;

// The level of a magnitude at or above the first that quantises to one.
inline int32_t level_of(int32_t magnitude, int32_t c, int32_t qp) {
  int32_t level = magnitude - c < 65536
                      ? static_cast<int32_t>(static_cast<uint64_t>(magnitude - c) * kReciprocal.of[qp] >> 24)
                      : (magnitude - c) / (2 * qp);
  return level > 127 ? 127 : level;
}

}  // namespace

int8_t h263_quantise(int32_t value, int32_t qp) {
  int32_t magnitude = value < 0 ? -value : value;
  int32_t c = (qp & 1) ? qp : qp - 1;
  if (magnitude < c) return 0;
  int32_t level = level_of(magnitude, c, qp);
  return static_cast<int8_t>(value < 0 ? -level : level);
}

void h263_fdct_quant(int16_t *dc, int32_t intra, int16_t levels[64], int32_t *count,
                     const int16_t block[64], int32_t qp) {
  if (qp < 1 || qp > 31) return;
  int16_t coefficients[64];
  h263_fdct8x8(coefficients, block);
  // Most coefficients quantise to zero: mark, in raster order, the ones at
  // or above the first magnitude that does not, and visit only those. The
  // 12-bit clamp changes no mark, as that magnitude is at most 93.
  const int32_t c = (qp & 1) ? qp : qp - 1, first_level = c + 2 * qp;
  uint64_t marked = 0;
  for (int k = 0; k < 64; k++) {
    int32_t v = coefficients[k];
    marked |= static_cast<uint64_t>((v < 0 ? -v : v) >= first_level) << k;
  }
  const int first = intra ? 1 : 0;
  if (intra) {
    int32_t v = coefficients[0];
    int32_t d = v < 2036 ? ((v + 4) & ~7) : 2032;
    if (d < 16) d = 8;
    *dc = static_cast<int16_t>(d);
    marked &= ~uint64_t{1};
  }
  int32_t last = 0;
  for (int i = first; i < 64 && marked; i++) {
    int r = h263_zigzag[i];
    int16_t level = 0;
    if (marked >> r & 1) {
      marked &= ~(uint64_t{1} << r);
      int32_t v = coefficients[r];
      v = v < -2048 ? -2048 : v > 2047 ? 2047 : v;
      level = static_cast<int16_t>(level_of(v < 0 ? -v : v, c, qp));
      if (v < 0) level = static_cast<int16_t>(-level);
      last = i + 1 - first;
    }
    levels[i - first] = level;
  }
  *count = last;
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
