#pragma once
// Size and row helpers shared by the converters and scalers.

#include <cstddef>

#include "base/image/image.h"
#include "base/image/image_kernels.h"

inline uint8_t *image_row(const image_t *im, int plane, int y) {
  return im->plane[plane] + static_cast<ptrdiff_t>(y) * im->pitch[plane];
}

// Row y of a picture whose negative pitch means bottom-up rows.
inline const uint8_t *image_row_flippable(const image_t *im, int y) {
  const ptrdiff_t p = im->pitch[0];
  const uint8_t *top = p < 0 ? im->plane[0] - static_cast<ptrdiff_t>(im->height - 1) * p : im->plane[0];
  return top + static_cast<ptrdiff_t>(y) * p;
}

inline bool image_same_size(const image_t *a, const image_t *b) {
  return a->width == b->width && a->height == b->height && a->width > 0 && a->height > 0;
}

inline bool image_even_size(const image_t *a) { return (a->width & 1) == 0 && (a->height & 1) == 0; }

// The destination can hold the source's size.
inline bool image_covers(const image_t *dst, const image_t *src) {
  return src->width > 0 && src->height > 0 && dst->width >= src->width && dst->height >= src->height;
}

inline bool image_is_rgb_packed(uint32_t f) {
  return f == IMAGE_FORMAT_RGB || f == IMAGE_FORMAT_RGBA || f == IMAGE_FORMAT_BGR || f == IMAGE_FORMAT_BGRA;
}

inline image_rgb_layout image_layout_of(uint32_t f) {
  switch (f) {
    case IMAGE_FORMAT_RGBA:
      return {0, 1, 2, 4};
    case IMAGE_FORMAT_BGR:
      return {2, 1, 0, 3};
    case IMAGE_FORMAT_BGRA:
      return {2, 1, 0, 4};
    default:
      return {0, 1, 2, 3};
  }
}

// The To-RGB rule for one pixel.
inline void image_yuv_to_rgb(uint8_t *d, image_rgb_layout l, int y, int u, int v) {
  const int cu = u - 128, cv = v - 128;
  d[l.r] = static_cast<uint8_t>(image_clamp255(y + ((1437 * cv + 512) >> 10)));
  d[l.g] = static_cast<uint8_t>(image_clamp255(y + ((-352 * cu - 731 * cv + 512) >> 10)));
  d[l.b] = static_cast<uint8_t>(image_clamp255(y + ((1812 * cu + 512) >> 10)));
  if (l.bytes == 4) d[3] = 255;
}

// Applies fn(out, in) to every pixel of the source's size, `in_bytes` and
// `out_bytes` apart.
template <typename F>
void image_for_each_pixel(image_t *dst, const image_t *src, int in_bytes, int out_bytes, F fn) {
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    uint8_t *d = image_row(dst, 0, y);
    for (int x = 0; x < src->width; x++) fn(d + out_bytes * x, s + in_bytes * x);
  }
}
