// Packed RGB to and from I420, NV12 and YUYV.
#include "base/image/image_convert.h"
#include "base/image/image_convert_internal.h"

namespace {

// Converts packed RGB and BGR, with or without a fourth byte, to and from I420, I420A, NV12, YUYV
// and packed YUV. The I420 paths and RGB to NV12 feed row pairs to the kernels from
// image_kernels_get, with an image_rgb_layout naming the channel order; the others work pixel by
// pixel. Converters that accept a destination larger than the source finish with set_size, which
// cuts dst's width and height to the source's but leaves its pitch, so rows stay where they were
// written. The rest demand equal sizes and leave dst's fields alone.
void set_size(image_t *dst, const image_t *src) {
  dst->width = src->width;
  dst->height = src->height;
}

// Row pairs t, t + n, ... of an RGB-family source into I420 planes.
void rgb_rows_to_i420(image_t *dst, const image_t *src, int worker, int workers, bool flippable) {
  const image_kernels *k = image_kernels_get();
  const image_rgb_layout layout = image_layout_of(src->format);
  for (int pair = worker; pair < src->height / 2; pair += workers) {
    const int y = 2 * pair;
    // With a flippable source of 4 rows and pitch -12, row 0 starts at plane[0] + 36 and row 3 at
    // plane[0]: the plane pointer is the lowest address, not the top row.
    const uint8_t *s0 = flippable ? image_row_flippable(src, y) : image_row(src, 0, y);
    const uint8_t *s1 = flippable ? image_row_flippable(src, y + 1) : image_row(src, 0, y + 1);
    k->rgb_to_i420_rows(image_row(dst, 0, y), image_row(dst, 0, y + 1), image_row(dst, 1, pair),
                        image_row(dst, 2, pair), s0, s1, src->width, layout);
  }
}

// Also bounds worker, as a negative one would start the loop at a row before the picture.
bool workers_ok(int worker, int workers) { return workers > 0 && worker >= 0 && worker < workers; }

}  // namespace

error_code image_rgb_to_i420_threaded(image_t *dst, const image_t *src, int worker, int workers) {
  // Evenness is asked of the source only, because its size drives the loops and becomes the
  // destination's.
  if ((src->format != IMAGE_FORMAT_RGB && src->format != IMAGE_FORMAT_RGBA) ||
      dst->format != IMAGE_FORMAT_I420 || !image_covers(dst, src) || !image_even_size(src) ||
      !workers_ok(worker, workers))
    return ERROR_INVALID_ARGUMENT;
  rgb_rows_to_i420(dst, src, worker, workers, false);
  set_size(dst, src);
  return ERROR_SUCCESS;
}

error_code image_rgb_to_i420(image_t *dst, const image_t *src) {
  return image_rgb_to_i420_threaded(dst, src, 0, 1);
}

error_code image_rgba_to_i420a(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGBA || dst->format != IMAGE_FORMAT_I420A ||
      !image_covers(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  // Colour first, through the same path as plain RGBA; the alpha plane is then filled separately
  // at full resolution, one byte per pixel.
  rgb_rows_to_i420(dst, src, 0, 1, false);
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    uint8_t *a = image_row(dst, 3, y);
    for (int x = 0; x < src->width; x++) a[x] = s[4 * x + 3];
  }
  set_size(dst, src);
  return ERROR_SUCCESS;
}

error_code image_bgr_to_i420(image_t *dst, const image_t *src) {
  if ((src->format != IMAGE_FORMAT_BGR && src->format != IMAGE_FORMAT_BGRA) ||
      dst->format != IMAGE_FORMAT_I420 || !image_same_size(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  // The only caller that passes true, so bottom-up pictures are turned over for BGR and BGRA
  // alone.
  rgb_rows_to_i420(dst, src, 0, 1, true);
  return ERROR_SUCCESS;
}

// No chroma is shared between pixels, so odd sizes are accepted.
error_code image_bgr_to_rgba(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_BGR || dst->format != IMAGE_FORMAT_RGBA || !image_same_size(dst, src))
    return ERROR_INVALID_ARGUMENT;
  image_for_each_pixel(dst, src, 3, 4, [](uint8_t *d, const uint8_t *s) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = 255;
  });
  return ERROR_SUCCESS;
}

error_code image_i420_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_I420 ||
      (dst->format != IMAGE_FORMAT_RGB && dst->format != IMAGE_FORMAT_RGBA) || !image_covers(dst, src) ||
      !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  const int bytes = dst->format == IMAGE_FORMAT_RGBA ? 4 : 3;
  // Rows y and y + 1 are made together because both use chroma row y / 2. The even height checked
  // above keeps y + 1 inside the picture.
  for (int y = 0; y < src->height; y += 2)
    k->i420_to_rgb_rows(image_row(dst, 0, y), image_row(dst, 0, y + 1), image_row(src, 0, y),
                        image_row(src, 0, y + 1), image_row(src, 1, y / 2), image_row(src, 2, y / 2),
                        src->width, bytes);
  set_size(dst, src);
  return ERROR_SUCCESS;
}

error_code image_i420a_to_rgba(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_I420A || dst->format != IMAGE_FORMAT_RGBA || !image_covers(dst, src) ||
      !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < src->height; y += 2) {
    k->i420_to_rgb_rows(image_row(dst, 0, y), image_row(dst, 0, y + 1), image_row(src, 0, y),
                        image_row(src, 0, y + 1), image_row(src, 1, y / 2), image_row(src, 2, y / 2),
                        src->width, 4);
    // Must follow the kernel call, so that the source's alpha replaces whatever that call left in
    // the fourth byte.
    for (int r = y; r < y + 2; r++) {
      const uint8_t *a = image_row(src, 3, r);
      uint8_t *d = image_row(dst, 0, r);
      for (int x = 0; x < src->width; x++) d[4 * x + 3] = a[x];
    }
  }
  set_size(dst, src);
  return ERROR_SUCCESS;
}

error_code image_nv12_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_NV12 || (dst->format != IMAGE_FORMAT_RGB && dst->format != IMAGE_FORMAT_BGR) ||
      !image_same_size(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  const image_rgb_layout l = image_layout_of(dst->format);
  for (int y = 0; y < src->height; y++) {
    const uint8_t *luma = image_row(src, 0, y), *c = image_row(src, 1, y / 2);
    uint8_t *d = image_row(dst, 0, y);
    // Chroma lies in U, V byte pairs shared by two pixels: x = 4 and x = 5 both read c[4] and
    // c[5].
    for (int x = 0; x < src->width; x++) image_yuv_to_rgb(d + 3 * x, l, luma[x], c[x & ~1], c[x | 1]);
  }
  return ERROR_SUCCESS;
}

error_code image_rgb_to_nv12(image_t *dst, const image_t *src) {
  if ((src->format != IMAGE_FORMAT_RGB && src->format != IMAGE_FORMAT_BGR) || dst->format != IMAGE_FORMAT_NV12 ||
      !image_same_size(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  const image_rgb_layout layout = image_layout_of(src->format);
  // Chroma goes through two short planes and is interleaved per chunk.
  constexpr int kChunk = 512;
  // One chroma sample serves two pixels, so a chunk of 512 needs 256 of each. Fixed buffers avoid
  // an allocation whatever the picture's width.
  uint8_t u[kChunk / 2], v[kChunk / 2];
  for (int y = 0; y < src->height; y += 2)
    for (int x = 0; x < src->width; x += kChunk) {
      // Both the width and the chunk are even, so n is too, and n / 2 below loses no pixel.
      const int n = src->width - x < kChunk ? src->width - x : kChunk;
      k->rgb_to_i420_rows(image_row(dst, 0, y) + x, image_row(dst, 0, y + 1) + x, u, v,
                          image_row(src, 0, y) + x * layout.bytes, image_row(src, 0, y + 1) + x * layout.bytes,
                          n, layout);
      // The offset is x, not x / 2: an interleaved chroma row spends one byte per pixel of width,
      // so the chunk at x = 512 begins with pair 256, at byte 512.
      k->uv_merge_row(image_row(dst, 1, y / 2) + x, u, v, n / 2);
    }
  return ERROR_SUCCESS;
}

error_code image_yuyv_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_YUYV || (dst->format != IMAGE_FORMAT_RGB && dst->format != IMAGE_FORMAT_BGR) ||
      !image_same_size(dst, src) || (src->width & 1))
    return ERROR_INVALID_ARGUMENT;
  const image_rgb_layout l = image_layout_of(dst->format);
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    uint8_t *d = image_row(dst, 0, y);
    for (int k = 0; k < src->width / 2; k++) {
      const uint8_t *p = s + 4 * k;
      // Four bytes hold Y0, U, Y1, V and become two 3-byte pixels, hence 4 * k in and 6 * k out;
      // both pixels take the same p[1] and p[3].
      image_yuv_to_rgb(d + 6 * k, l, p[0], p[1], p[3]);
      image_yuv_to_rgb(d + 6 * k + 3, l, p[2], p[1], p[3]);
    }
  }
  return ERROR_SUCCESS;
}

error_code image_yuv_packed_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_YUV_PACKED || dst->format != IMAGE_FORMAT_RGB || !image_same_size(dst, src))
    return ERROR_INVALID_ARGUMENT;
  // Each pixel has its own U and V here, so neither side has to be even.
  image_for_each_pixel(dst, src, 3, 3, [](uint8_t *d, const uint8_t *s) {
    image_yuv_to_rgb(d, image_layout_of(IMAGE_FORMAT_RGB), s[0], s[1], s[2]);
  });
  return ERROR_SUCCESS;
}

error_code image_yuv_packed_full_range_to_rgb(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE || dst->format != IMAGE_FORMAT_RGB ||
      !image_same_size(dst, src))
    return ERROR_INVALID_ARGUMENT;
  image_for_each_pixel(dst, src, 3, 3, [](uint8_t *d, const uint8_t *s) {
    // This has its own arithmetic instead of image_yuv_to_rgb: slightly different factors and no
    // rounding term. Bytes 100, 128, 228 give v = 100, so red is 100 + 140, green 100 - 71 and
    // blue 100.
    const int luma = s[0], u = s[1] - 128, v = s[2] - 128;
    d[0] = static_cast<uint8_t>(image_clamp255(luma + ((1436 * v) >> 10)));
    d[1] = static_cast<uint8_t>(image_clamp255(luma - ((731 * v + 352 * u) >> 10)));
    d[2] = static_cast<uint8_t>(image_clamp255(luma + ((1815 * u) >> 10)));
  });
  return ERROR_SUCCESS;
}

error_code image_rgb_to_yuv_packed_full_range(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_RGB || dst->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE ||
      !image_same_size(dst, src))
    return ERROR_INVALID_ARGUMENT;
  image_for_each_pixel(dst, src, 3, 3, [](uint8_t *d, const uint8_t *s) {
    const int r = s[0], g = s[1], b = s[2];
    // The weights sum to 1024, so the result stays within 0 to 255 without a clamp.
    d[0] = static_cast<uint8_t>((306 * r + 601 * g + 117 * b) >> 10);
    // 131072 is 128 * 1024: it centres chroma on 128 and keeps the sum positive before the shift.
    // Pure blue reaches 261632 >> 10 = 255 and full yellow 512 >> 10 = 0, so no clamp is needed.
    // Changing a weight means checking both ends again.
    d[1] = static_cast<uint8_t>((512 * b - 173 * r - 339 * g + 131072) >> 10);
    d[2] = static_cast<uint8_t>((512 * r - 428 * g - 83 * b + 131072) >> 10);
  });
  return ERROR_SUCCESS;
}

error_code image_rgb_to_yuyv(image_t *dst, const image_t *src) {
  if ((src->format != IMAGE_FORMAT_RGB && src->format != IMAGE_FORMAT_BGR) || dst->format != IMAGE_FORMAT_YUYV ||
      !image_same_size(dst, src) || (src->width & 1))
    return ERROR_INVALID_ARGUMENT;
  const image_rgb_layout l = image_layout_of(src->format);
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = image_row(src, 0, y);
    uint8_t *d = image_row(dst, 0, y);
    for (int k = 0; k < src->width / 2; k++) {
      int su = 0, sv = 0;
      for (int i = 0; i < 2; i++) {
        const uint8_t *p = s + (2 * k + i) * 3;
        const int luma = image_luma(p[l.r], p[l.g], p[l.b]);
        d[4 * k + 2 * i] = static_cast<uint8_t>(luma);
        // Chroma is worked out and saturated for each pixel before averaging, whereas the planar
        // RGB to I420 code sums the block first; the two can differ slightly on sharp colour
        // edges.
        su += image_sat_chroma(((p[l.b] - luma) * 579 + 512) >> 10);
        sv += image_sat_chroma(((p[l.r] - luma) * 730 + 512) >> 10);
      }
      // The mean of the two pixels, with a half dropped: 101 and 104 give 102.
      d[4 * k + 1] = static_cast<uint8_t>(su >> 1);
      d[4 * k + 3] = static_cast<uint8_t>(sv >> 1);
    }
  }
  return ERROR_SUCCESS;
}
