// Repacking between YUYV, NV12 and I420.
#include <cstdint>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/image/image_convert_internal.h"

namespace {

// The formats must match exactly, and the sizes must be equal and even. The loops below take rows
// y and y + 1 together and pixels in pairs, so an odd size would lead them past the last row or
// column.
bool pair_ok(const image_t *dst, uint32_t dst_format, const image_t *src, uint32_t src_format) {
  return dst->format == dst_format && src->format == src_format && image_same_size(dst, src) &&
         image_even_size(src);
}

// I420 and NV12 store luma alike, so plane 0 is copied as it is and only chroma needs rearranging.
// The caller has already checked the sizes.
void copy_luma(image_t *dst, const image_t *src) {
  image_copy_plane(dst->plane[0], src->plane[0], src->width, src->height, dst->pitch[0],
                   src->pitch[0]);
}

}  // namespace

error_code image_yuyv_to_nv12(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_NV12, src, IMAGE_FORMAT_YUYV)) return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  // Two source rows share one chroma row: y = 46 fills luma rows 46 and 47 and chroma row 23. The
  // even height checked above keeps y + 1 inside the picture.
  for (int y = 0; y < src->height; y += 2)
    k->yuyv_to_nv12_rows(image_row(dst, 0, y), image_row(dst, 0, y + 1), image_row(dst, 1, y / 2),
                         image_row(src, 0, y), image_row(src, 0, y + 1), src->width);
  return ERROR_SUCCESS;
}

// Works like image_yuyv_to_nv12, but U and V go to separate planes. The two rows' chroma is
// averaged upwards: 10 and 13 give 12.
error_code image_yuyv_to_i420(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_I420, src, IMAGE_FORMAT_YUYV)) return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < src->height; y += 2)
    k->yuyv_to_i420_rows(image_row(dst, 0, y), image_row(dst, 0, y + 1), image_row(dst, 1, y / 2),
                         image_row(dst, 2, y / 2), image_row(src, 0, y), image_row(src, 0, y + 1),
                         src->width);
  return ERROR_SUCCESS;
}

error_code image_i420_to_yuyv(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_YUYV, src, IMAGE_FORMAT_I420)) return ERROR_INVALID_ARGUMENT;
  const image_kernels *k = image_kernels_get();
  // Goes row by row, since YUYV carries chroma in each row. Rows 4 and 5 both read chroma row 2,
  // which doubles it vertically.
  for (int y = 0; y < src->height; y++)
    k->i420_to_yuyv_row(image_row(dst, 0, y), image_row(src, 0, y), image_row(src, 1, y / 2),
                        image_row(src, 2, y / 2), src->width);
  return ERROR_SUCCESS;
}

error_code image_i420_to_nv12(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_NV12, src, IMAGE_FORMAT_I420)) return ERROR_INVALID_ARGUMENT;
  copy_luma(dst, src);
  const image_kernels *k = image_kernels_get();
  // Chroma has half the width and half the height, and a pair is one U and one V byte. A 64x48
  // picture has 32 pairs in each of 24 rows, so the single call below merges 768.
  const int pairs = src->width / 2, rows = src->height / 2;
  // Chroma without padding is one row: the kernel's first and last blocks,
  // which it aligns and overlaps, come once a plane instead of once a row.
  if (src->pitch[1] == pairs && src->pitch[2] == pairs && dst->pitch[1] == 2 * pairs &&
      static_cast<int64_t>(pairs) * rows <= INT32_MAX) {
    k->uv_merge_row(dst->plane[1], src->plane[1], src->plane[2], pairs * rows);
    return ERROR_SUCCESS;
  }
  // Padded or bottom-up chroma comes here, because one long run would read padding as samples or
  // walk the wrong way.
  for (int y = 0; y < rows; y++) k->uv_merge_row(image_row(dst, 1, y), image_row(src, 1, y), image_row(src, 2, y), pairs);
  return ERROR_SUCCESS;
}

error_code image_nv12_to_i420(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_I420, src, IMAGE_FORMAT_NV12)) return ERROR_INVALID_ARGUMENT;
  copy_luma(dst, src);
  const image_kernels *k = image_kernels_get();
  // Each interleaved row holds width / 2 UV pairs, which the kernel splits into one U row and one
  // V row.
  for (int y = 0; y < src->height / 2; y++)
    k->uv_split_row(image_row(dst, 1, y), image_row(dst, 2, y), image_row(src, 1, y), src->width / 2);
  return ERROR_SUCCESS;
}

error_code image_nv12_to_yuyv(image_t *dst, const image_t *src) {
  if (!pair_ok(dst, IMAGE_FORMAT_YUYV, src, IMAGE_FORMAT_NV12)) return ERROR_INVALID_ARGUMENT;
  // Chroma row y / 2 serves two luma rows, so the result equals that of image_i420_to_yuyv for the
  // same samples.
  for (int y = 0; y < src->height; y++) {
    const uint8_t *l = image_row(src, 0, y), *c = image_row(src, 1, y / 2);
    uint8_t *d = image_row(dst, 0, y);
    // k counts pixel pairs: k = 1 writes bytes 4 to 7 from luma 2, U 1, luma 3 and V 1.
    for (int k = 0; k < src->width / 2; k++) {
      d[4 * k] = l[2 * k];
      d[4 * k + 1] = c[2 * k];
      d[4 * k + 2] = l[2 * k + 1];
      d[4 * k + 3] = c[2 * k + 1];
    }
  }
  return ERROR_SUCCESS;
}

// Takes either packed format and copies the samples unchanged, so the destination's format does
// not rescale luma or chroma.
error_code image_i420_to_yuv_packed(image_t *dst, const image_t *src) {
  if ((dst->format != IMAGE_FORMAT_YUV_PACKED && dst->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE) ||
      src->format != IMAGE_FORMAT_I420 || !image_same_size(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  for (int y = 0; y < src->height; y++) {
    const uint8_t *l = image_row(src, 0, y), *u = image_row(src, 1, y / 2), *v = image_row(src, 2, y / 2);
    uint8_t *d = image_row(dst, 0, y);
    for (int x = 0; x < src->width; x++) {
      d[3 * x] = l[x];
      // Pixels 0 and 1 both use chroma sample 0, pixels 2 and 3 sample 1, and so on.
      d[3 * x + 1] = u[x / 2];
      d[3 * x + 2] = v[x / 2];
    }
  }
  return ERROR_SUCCESS;
}

// Unlike the opposite direction, this accepts a destination larger than the source. The even size
// is still needed, because each chroma sample is made from a 2x2 block.
error_code image_yuv_packed_to_i420(image_t *dst, const image_t *src) {
  if ((src->format != IMAGE_FORMAT_YUV_PACKED && src->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE) ||
      dst->format != IMAGE_FORMAT_I420 || !image_covers(dst, src) || !image_even_size(src))
    return ERROR_INVALID_ARGUMENT;
  for (int y = 0; y < src->height; y += 2) {
    const uint8_t *a = image_row(src, 0, y), *b = image_row(src, 0, y + 1);
    uint8_t *y0 = image_row(dst, 0, y), *y1 = image_row(dst, 0, y + 1);
    uint8_t *u = image_row(dst, 1, y / 2), *v = image_row(dst, 2, y / 2);
    for (int k = 0; k < src->width / 2; k++) {
      // Six bytes are two packed pixels, so p and q point at the upper and lower halves of one 2x2
      // block.
      const uint8_t *p = a + 6 * k, *q = b + 6 * k;
      y0[2 * k] = p[0];
      y0[2 * k + 1] = p[3];
      y1[2 * k] = q[0];
      y1[2 * k + 1] = q[3];
      // The mean of four is cut off, not rounded: 1, 1, 1 and 2 add up to 5 and give 1. The
      // operands are promoted to int, so a sum of up to 1020 does not overflow.
      u[k] = static_cast<uint8_t>((p[1] + p[4] + q[1] + q[4]) >> 2);
      v[k] = static_cast<uint8_t>((p[2] + p[5] + q[2] + q[5]) >> 2);
    }
  }
  return ERROR_SUCCESS;
}

// No even size is asked for, since packed pixels share no chroma. A 3x1 picture works.
error_code image_pixmap_to_yuv_packed(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_PIXMAP ||
      (dst->format != IMAGE_FORMAT_YUV_PACKED && dst->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE) ||
      !image_covers(dst, src))
    return ERROR_INVALID_ARGUMENT;
  image_for_each_pixel(dst, src, 1, 3, [](uint8_t *d, const uint8_t *s) {
    d[0] = s[0];
    // 128 is zero chroma, so the result is grey with the pixmap byte as its luma.
    d[1] = 128;
    d[2] = 128;
  });
  return ERROR_SUCCESS;
}

// Answers without looking at its arguments, so the destination stays as it was.
error_code image_i420_to_yuv444(image_t *, const image_t *) { return ERROR_NOT_SUPPORTED; }
error_code image_i420_to_yuv422(image_t *, const image_t *) { return ERROR_NOT_SUPPORTED; }
