// Nearest-sample I420 scaling; the filtered scaler replaces it.

#include <cstddef>

#include "base/image/image.h"

error_code image_scale(image_t *dst, const image_t *src) {
  if (dst->format != IMAGE_FORMAT_I420 || src->format != IMAGE_FORMAT_I420 || src->width <= 0 ||
      src->height <= 0 || dst->width <= 0 || dst->height <= 0 ||
      dst->size_bytes > dst->raw_size)
    return ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < 3; i++) {
    const int shift = i == 0 ? 0 : 1;
    const int dw = dst->width >> shift, dh = dst->height >> shift;
    const int sw = src->width >> shift, sh = src->height >> shift;
    if (sw == 0 || sh == 0) continue;
    for (int y = 0; y < dh; y++) {
      const uint8_t *s = src->plane[i] + static_cast<ptrdiff_t>(int64_t{y} * sh / dh) * src->pitch[i];
      uint8_t *d = dst->plane[i] + static_cast<ptrdiff_t>(y) * dst->pitch[i];
      for (int x = 0; x < dw; x++) d[x] = s[int64_t{x} * sw / dw];
    }
  }
  return ERROR_SUCCESS;
}
