#pragma once
// Pieces every back end repeats: zeroed private state in the io's priv,
// freed on destroy, and the slots that do nothing.

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/qzc/os/alloc.h"
#include "codecs/io/io.h"

template <typename T>
error_code io_priv_create(io_t *io) {
  void *s = small_alloc(sizeof(T));
  if (s == nullptr) return ERROR_OUT_OF_MEMORY;
  memset(s, 0, sizeof(T));
  io->priv = s;
  return ERROR_SUCCESS;
}

template <typename T>
T *io_priv(io_t *io) {
  return static_cast<T *>(io->priv);
}

inline error_code io_priv_free(io_t *io) {
  small_free(io->priv);
  io->priv = nullptr;
  return ERROR_SUCCESS;
}

inline error_code io_nothing(io_t *) { return ERROR_SUCCESS; }
inline error_code io_get_nothing(io_t *, const char *, void *, size_t) { return ERROR_SUCCESS; }
inline error_code io_get_refused(io_t *, const char *, void *, size_t) {
  return ERROR_INVALID_ARGUMENT;
}

// Hands every row of an I420 or NV12 picture to `each(row, bytes)` in
// I420 order: Y, then (from two rows up) U and V, taking NV12's U and V
// from the even and odd bytes of its chroma rows. Stops at the first
// false; false also for a chroma row wider than a picture may be.
template <typename F>
bool io_for_each_i420_row(const image_t *im, F &&each) {
  const int w = im->width, h = im->height, cw = w / 2, ch = h / 2;
  for (int y = 0; y < h; y++)
    if (!each(im->plane[0] + static_cast<ptrdiff_t>(y) * im->pitch[0], w)) return false;
  if (h < 2) return true;
  if (im->format != IMAGE_FORMAT_NV12) {
    for (int p = 1; p <= 2; p++)
      for (int y = 0; y < ch; y++)
        if (!each(im->plane[p] + static_cast<ptrdiff_t>(y) * im->pitch[p], cw)) return false;
    return true;
  }
  uint8_t row[IMAGE_MAX_WIDTH];
  if (cw > IMAGE_MAX_WIDTH) return false;
  for (int odd = 0; odd <= 1; odd++)
    for (int y = 0; y < ch; y++) {
      const uint8_t *src = im->plane[1] + static_cast<ptrdiff_t>(y) * im->pitch[1];
      for (int x = 0; x < cw; x++) row[x] = src[2 * x + odd];
      if (!each(row, cw)) return false;
    }
  return true;
}

// Writes the picture's rows as io_for_each_i420_row gives them.
inline bool io_write_i420(FILE *f, const image_t *im) {
  return io_for_each_i420_row(im, [f](const uint8_t *row, int bytes) {
    return fwrite(row, 1, static_cast<size_t>(bytes), f) == static_cast<size_t>(bytes);
  });
}
