// Planar RGB and the 16-bit RGB formats.
#include "base/image/image_convert.h"
#include "base/image/image_convert_internal.h"

namespace {

// Converts among separate R, G and B planes, 16-bit 565 and 555 words, packed RGB, I420 and UYVY.
// Each converter checks formats and sizes first, itself or through its threaded form, and refuses
// before writing a pixel. Words of 16 bits pass through the pack and unpack helpers, and YUV
// sources go through image_yuv_to_rgb one pixel at a time. The threaded forms give each worker its
// own output rows, so shares need no lock, and the plain forms run them as worker 0 of 1.
inline int expand5(int c) { return (c << 3) | (c >> 2); }
// Copying the top bits into the low ones lets full scale reach 255: 63 gives 252 | 3, where a
// shift alone would stop at 252.
inline int expand6(int c) { return (c << 2) | (c >> 4); }

inline void unpack565(const uint8_t *p, int *r, int *g, int *b) {
  // The word is built low byte first, so the result does not depend on the host's byte order. It
  // never exceeds 65535, which is why w >> 11 needs no mask.
  const int w = p[0] | (p[1] << 8);
  *r = expand5(w >> 11);
  *g = expand6((w >> 5) & 63);
  *b = expand5(w & 31);
}

// Bit 15 carries no colour here, so red needs the mask that unpack565 does without.
inline void unpack555(const uint8_t *p, int *r, int *g, int *b) {
  const int w = p[0] | (p[1] << 8);
  *r = expand5((w >> 10) & 31);
  *g = expand5((w >> 5) & 31);
  *b = expand5(w & 31);
}

// Low bits are dropped, not rounded: 255, 128, 7 becomes 31, 32, 0. A word expanded by unpack565
// packs back to the same word, since expansion leaves the top bits alone.
inline void pack565(uint8_t *d, int r, int g, int b) {
  const int w = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
  d[0] = static_cast<uint8_t>(w);
  d[1] = static_cast<uint8_t>(w >> 8);
}

// A worker count of zero would make the row loops step by nothing and never end.
bool workers_ok(int worker, int workers) { return workers > 0 && worker >= 0 && worker < workers; }

// Looks at the planes rather than the format, so any picture with three planes can be a
// destination.
bool has_three_planes(const image_t *im) { return im->plane[0] && im->plane[1] && im->plane[2]; }

}  // namespace

error_code image_rgb_planar_to_i420_threaded(image_t *dst, const image_t *src, int worker, int workers) {
  if (src->format != IMAGE_FORMAT_RGB_PLANAR || dst->format != IMAGE_FORMAT_I420 || !image_same_size(dst, src) ||
      !image_even_size(src) || !workers_ok(worker, workers))
    return ERROR_INVALID_ARGUMENT;
  // Work is dealt in row pairs because two luma rows share one chroma row; splitting a pair would
  // have two workers computing the same chroma bytes.
  for (int pair = worker; pair < src->height / 2; pair += workers) {
    const int y = 2 * pair;
    uint8_t *u = image_row(dst, 1, pair), *v = image_row(dst, 2, pair);
    for (int k = 0; k < src->width / 2; k++) {
      int sum_r = 0, sum_b = 0, sum_raw = 0;
      for (int i = 0; i < 4; i++) {
        // i walks the 2x2 block: 0 and 1 are the upper pixels, 2 and 3 the lower.
        const int row = y + (i >> 1), x = 2 * k + (i & 1);
        const int r = image_row(src, 0, row)[x], g = image_row(src, 1, row)[x], b = image_row(src, 2, row)[x];
        // The weights add up to 1024, so raw is luma times 1024 and white gives exactly 255 after
        // the shift.
        const int raw = 306 * r + 601 * g + 117 * b;
        image_row(dst, 0, row)[x] = static_cast<uint8_t>((raw + 512) >> 10);
        sum_raw += raw;
        sum_r += r;
        sum_b += b;
      }
      // These are four times the block's mean B - Y and R - Y, taken from unrounded luma. The
      // shift by 12 below divides by 1024 and by that 4 together. A grey block gives 0 for both.
      const int db = (1024 * sum_b - sum_raw + 512) >> 10, dr = (1024 * sum_r - sum_raw + 512) >> 10;
      u[k] = static_cast<uint8_t>(image_sat_chroma((db * 579 + 2048) >> 12));
      v[k] = static_cast<uint8_t>(image_sat_chroma((dr * 730 + 2048) >> 12));
    }
  }
  return ERROR_SUCCESS;
}

error_code image_rgb_planar_to_i420(image_t *dst, const image_t *src) {
  return image_rgb_planar_to_i420_threaded(dst, src, 0, 1);
}

error_code image_i420_to_rgb_planar_threaded(image_t *dst, const image_t *src, int worker, int workers) {
  if (src->format != IMAGE_FORMAT_I420 || dst->format != IMAGE_FORMAT_RGB_PLANAR || !image_same_size(dst, src) ||
      !image_even_size(src) || !workers_ok(worker, workers))
    return ERROR_INVALID_ARGUMENT;
  const image_rgb_layout l = {0, 1, 2, 3};
  // Single rows can be dealt out here, unlike the other direction: rows 2 and 3 both read chroma
  // row 1, but each writes only its own output.
  for (int y = worker; y < src->height; y += workers) {
    const uint8_t *luma = image_row(src, 0, y), *u = image_row(src, 1, y / 2), *v = image_row(src, 2, y / 2);
    uint8_t *r = image_row(dst, 0, y), *g = image_row(dst, 1, y), *b = image_row(dst, 2, y);
    for (int x = 0; x < src->width; x++) {
      uint8_t px[4];
      image_yuv_to_rgb(px, l, luma[x], u[x / 2], v[x / 2]);
      r[x] = px[0];
      g[x] = px[1];
      b[x] = px[2];
    }
  }
  return ERROR_SUCCESS;
}

error_code image_i420_to_rgb_planar(image_t *dst, const image_t *src) {
  return image_i420_to_rgb_planar_threaded(dst, src, 0, 1);
}

error_code image_rgb_555_to_i420(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_555 || dst->format != IMAGE_FORMAT_I420 || !image_same_size(dst, src) ||
      !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  // Expanded to RGB a chunk at a time so that one kernel does the arithmetic.
  constexpr int kChunk = 512;
  // Two rows, because the kernel takes a luma row pair at once. The chunk length is even, so no
  // 2x2 block is cut and x / 2 is exact; a 1280-wide row runs as 512, 512 and 256.
  uint8_t rgb[2][kChunk * 3];
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < src->height; y += 2)
    for (int x = 0; x < src->width; x += kChunk) {
      const int n = src->width - x < kChunk ? src->width - x : kChunk;
      for (int r = 0; r < 2; r++) {
        // A negative pitch is read bottom-up, so output row 0 comes from the row at the highest
        // address.
        const uint8_t *s = image_row_flippable(src, y + r) + 2 * x;
        for (int i = 0; i < n; i++) {
          int cr, cg, cb;
          unpack555(s + 2 * i, &cr, &cg, &cb);
          rgb[r][3 * i] = static_cast<uint8_t>(cr);
          rgb[r][3 * i + 1] = static_cast<uint8_t>(cg);
          rgb[r][3 * i + 2] = static_cast<uint8_t>(cb);
        }
      }
      k->rgb_to_i420_rows(image_row(dst, 0, y) + x, image_row(dst, 0, y + 1) + x, image_row(dst, 1, y / 2) + x / 2,
                          image_row(dst, 2, y / 2) + x / 2, rgb[0], rgb[1], n, {0, 1, 2, 3});
    }
  return ERROR_SUCCESS;
}

error_code image_rgb_555_to_rgba(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_555 || dst->format != IMAGE_FORMAT_RGBA || !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  // Only the source's area is written; a larger destination keeps its own size and its remaining
  // pixels.
  image_for_each_pixel(dst, src, 2, 4, [](uint8_t *d, const uint8_t *s) {
    int r, g, b;
    unpack555(s, &r, &g, &b);
    d[0] = static_cast<uint8_t>(r);
    d[1] = static_cast<uint8_t>(g);
    d[2] = static_cast<uint8_t>(b);
    d[3] = 255;
  });
  return ERROR_SUCCESS;
}

error_code image_rgb_565_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_565 || (dst->format != IMAGE_FORMAT_RGB && dst->format != IMAGE_FORMAT_RGBA) ||
      !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  const int bytes = dst->format == IMAGE_FORMAT_RGBA ? 4 : 3;
  image_for_each_pixel(dst, src, 2, bytes, [bytes](uint8_t *d, const uint8_t *s) {
    int r, g, b;
    unpack565(s, &r, &g, &b);
    d[0] = static_cast<uint8_t>(r);
    d[1] = static_cast<uint8_t>(g);
    d[2] = static_cast<uint8_t>(b);
    // In a 3-byte picture d[3] belongs to the next pixel, or lies past the row's pixels at the
    // last one.
    if (bytes == 4) d[3] = 255;
  });
  return ERROR_SUCCESS;
}

error_code image_rgb_565_to_rgb_planar(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_565 || dst->format != IMAGE_FORMAT_RGB_PLANAR || !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    for (int x = 0; x < src->width; x++) {
      int r, g, b;
      unpack565(s + 2 * x, &r, &g, &b);
      image_row(dst, 0, y)[x] = static_cast<uint8_t>(r);
      image_row(dst, 1, y)[x] = static_cast<uint8_t>(g);
      image_row(dst, 2, y)[x] = static_cast<uint8_t>(b);
    }
  }
  return ERROR_SUCCESS;
}

// Colour depth is lost here: pack565 keeps 5, 6 and 5 bits of each 8-bit sample.
error_code image_rgb_planar_to_rgb_565(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_PLANAR || dst->format != IMAGE_FORMAT_RGB_565 || !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  for (int y = 0; y < src->height; y++) {
    uint8_t *d = image_row(dst, 0, y);
    for (int x = 0; x < src->width; x++)
      pack565(d + 2 * x, image_row(src, 0, y)[x], image_row(src, 1, y)[x], image_row(src, 2, y)[x]);
  }
  return ERROR_SUCCESS;
}

// Only the width must be even, since chroma is shared by two pixels of one row and never between
// rows.
error_code image_uyvy_to_rgb_565(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_UYVY || dst->format != IMAGE_FORMAT_RGB_565 || !image_same_size(dst, src) ||
      (src->width & 1))
    return ERROR_INVALID_ARGUMENT;
  const image_rgb_layout l = {0, 1, 2, 3};
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    uint8_t *d = image_row(dst, 0, y);
    for (int k = 0; k < src->width / 2; k++) {
      const uint8_t *p = s + 4 * k;
      for (int i = 0; i < 2; i++) {
        uint8_t px[4];
        // Four bytes hold U, Y0, V, Y1, so the luma of pixel i is at 1 + 2 * i and both pixels use
        // p[0] and p[2].
        image_yuv_to_rgb(px, l, p[1 + 2 * i], p[0], p[2]);
        pack565(d + 4 * k + 2 * i, px[0], px[1], px[2]);
      }
    }
  }
  return ERROR_SUCCESS;
}

error_code image_rgb_to_rgb_planar(image_t *dst, const image_t *src) {
  if ((src->format != IMAGE_FORMAT_RGB && src->format != IMAGE_FORMAT_RGBA) || !has_three_planes(dst) ||
      !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  const int bytes = src->format == IMAGE_FORMAT_RGBA ? 4 : 3;
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    for (int c = 0; c < 3; c++) {
      uint8_t *d = image_row(dst, c, y);
      // An RGBA source is stepped over four bytes at a time and its alpha is dropped.
      for (int x = 0; x < src->width; x++) d[x] = s[bytes * x + c];
    }
  }
  return ERROR_SUCCESS;
}

error_code image_rgb_planar_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB_PLANAR || (dst->format != IMAGE_FORMAT_RGB && dst->format != IMAGE_FORMAT_RGBA) ||
      !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  const int bytes = dst->format == IMAGE_FORMAT_RGBA ? 4 : 3;
  for (int y = 0; y < src->height; y++) {
    uint8_t *d = image_row(dst, 0, y);
    for (int x = 0; x < src->width; x++) {
      for (int c = 0; c < 3; c++) d[bytes * x + c] = image_row(src, c, y)[x];
      // The planes hold no alpha, so the pixel is made opaque.
      if (bytes == 4) d[4 * x + 3] = 255;
    }
  }
  return ERROR_SUCCESS;
}
