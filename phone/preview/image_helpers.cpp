// Owned pictures: making, freeing, moving and converting them.
#include "phone/preview/image_helpers.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"

namespace {

// A buffer of `bytes`, zeroed, for a picture laid out over it.
error_code take_buffer(image_t *out, int64_t bytes) {
  // The size has to fit the int field raw_size with 64 to spare. The callers compute it in 64
  // bits, so an oversized picture arrives here as a large number and is refused instead of
  // wrapping.
  if (bytes <= 0 || bytes > INT_MAX - 64) return ERROR_INVALID_ARGUMENT;
  auto *raw = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(bytes)));
  if (!raw) return ERROR_OUT_OF_MEMORY;
  *out = image_t{};
  // The raw pointer is what image_reset and image_assign free; the planes laid out later point
  // into this buffer.
  out->raw = raw;
  out->raw_size = static_cast<int>(bytes);
  return ERROR_SUCCESS;
}

}  // namespace

// The 0 for other formats, I420 among them, is how callers recognise a picture that is not packed.
int image_count_components(uint32_t format) {
  switch (format) {
    case IMAGE_FORMAT_RGB:
    case IMAGE_FORMAT_YUV_PACKED_FULL_RANGE:
      return 3;
    case IMAGE_FORMAT_PIXMAP:
      return 1;
    default:
      return 0;
  }
}

error_code image_make_i420(image_t *out, int width, int height) {
  *out = image_t{};
  // The limit on the sides keeps the pitches within an int. The product may still be too large:
  // 65536 by 65536 passes here and take_buffer refuses it.
  if (width < 1 || height < 1 || width > 65536 || height > 65536) return ERROR_INVALID_ARGUMENT;
  // Chroma sides round up, so an odd width keeps its last column. A width of 33 gives a luma pitch
  // of 48 and a chroma width of 17 with a pitch of 32; at a height of 21 the buffer is 48 * 21 + 2
  // * 32 * 11 + 64 = 1776 bytes.
  const int pitches[3] = {round_up_16(width), round_up_16((width + 1) / 2), round_up_16((width + 1) / 2)};
  // Room for the chroma rows of an odd height and for aligning the planes.
  const int64_t bytes = int64_t{pitches[0]} * height + 2 * int64_t{pitches[1]} * ((height + 1) / 2) + 64;
  error_code err = take_buffer(out, bytes);
  if (err != ERROR_SUCCESS) return err;
  image_make_aligned_helper(out, IMAGE_FORMAT_I420, width, height, 16, out->raw, out->raw_size, 3, pitches);
  return ERROR_SUCCESS;
}

error_code image_make_packed(image_t *out, uint32_t format, int width, int height) {
  *out = image_t{};
  const int components = image_count_components(format);
  if (components == 0 || width < 1 || height < 1 || width > 65536 || height > 65536) return ERROR_INVALID_ARGUMENT;
  const int pitch[1] = {components * width};
  // The product is taken in 64 bits because three components at the largest sides exceed an int.
  error_code err = take_buffer(out, int64_t{pitch[0]} * height);
  if (err != ERROR_SUCCESS) return err;
  image_make_helper(out, format, width, height, out->raw, out->raw_size, 1, pitch);
  return ERROR_SUCCESS;
}

error_code image_make_yuv(image_t *out, int width, int height) {
  return image_make_packed(out, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE, width, height);
}

// Clearing the record after the free means a second reset frees a null pointer, which does
// nothing. A picture has to be zeroed or made before its first reset.
void image_reset(image_t *picture) {
  free(picture->raw);
  *picture = image_t{};
}

void image_assign(image_t *target, image_t *source) {
  // Without this check, assigning a picture to itself would free its buffer and then clear the
  // record.
  if (target == source) return;
  free(target->raw);
  *target = *source;
  *source = image_t{};
}

// The output is cleared before the source is read, so the two must be different records. Formats
// are checked before anything is allocated.
error_code image_convert_to_yuv(image_t *out, const image_t *picture) {
  *out = image_t{};
  if (picture->format != IMAGE_FORMAT_I420 && picture->format != IMAGE_FORMAT_RGB &&
      picture->format != IMAGE_FORMAT_PIXMAP && picture->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE) {
    QZ_WARN(DEBUG_PHONE, "Unsupported image format %d", static_cast<int>(picture->format));
    return ERROR_NOT_SUPPORTED;
  }
  error_code err = image_make_yuv(out, picture->width, picture->height);
  if (err != ERROR_SUCCESS) return err;
  switch (picture->format) {
    case IMAGE_FORMAT_I420: err = image_i420_to_yuv_packed(out, picture); break;
    case IMAGE_FORMAT_RGB: err = image_rgb_to_yuv_packed_full_range(out, picture); break;
    case IMAGE_FORMAT_PIXMAP: err = image_pixmap_to_yuv_packed(out, picture); break;
    // The check at the top leaves packed YUV as the one format that gets here, and it needs no
    // conversion.
    default: err = image_copy(out, picture); break;
  }
  // The buffer was already made, so a failed conversion has to release it to leave the output
  // empty.
  if (err != ERROR_SUCCESS) image_reset(out);
  return err;
}

error_code image_convert_yuv_to_i420(image_t *out, const image_t *picture) {
  error_code err = image_make_i420(out, picture->width, picture->height);
  if (err != ERROR_SUCCESS) return err;
  err = image_yuv_packed_to_i420(out, picture);
  if (err != ERROR_SUCCESS) image_reset(out);
  return err;
}

void mirror_edges_planar(uint8_t *plane, int pitch, int bpp, int left, int top, int width, int height, int full_width,
                         int full_height) {
  // An empty block has nothing to mirror, and its width or height would be the divisor of the
  // remainders below.
  if (width < 1 || height < 1) return;
  for (int r = top; r < top + height; r++) {
    uint8_t *row = plane + static_cast<ptrdiff_t>(r) * pitch;
    for (int c = 0; c < left; c++) {
      // The pixel next to the block repeats the block's edge, and the remainder starts over when
      // the margin is wider than the block. With left = 3 and width = 2, columns 2, 1 and 0 copy
      // from 3, 4 and 3.
      const int from = left + (left - 1 - c) % width;
      memcpy(row + c * bpp, row + from * bpp, static_cast<size_t>(bpp));
    }
    for (int c = left + width; c < full_width; c++) {
      // The same going right: with left = 3 and width = 2, columns 5, 6 and 7 copy from 4, 3 and
      // 4.
      const int from = left + width - 1 - (c - left - width) % width;
      memcpy(row + c * bpp, row + from * bpp, static_cast<size_t>(bpp));
    }
  }
  // Whole rows are copied, side margins included, so the corners are filled too. This relies on
  // the loop above having finished those margins.
  const size_t row_bytes = static_cast<size_t>(full_width) * bpp;
  for (int r = 0; r < top; r++) {
    const int from = top + (top - 1 - r) % height;
    memcpy(plane + static_cast<ptrdiff_t>(r) * pitch, plane + static_cast<ptrdiff_t>(from) * pitch, row_bytes);
  }
  for (int r = top + height; r < full_height; r++) {
    const int from = top + height - 1 - (r - top - height) % height;
    memcpy(plane + static_cast<ptrdiff_t>(r) * pitch, plane + static_cast<ptrdiff_t>(from) * pitch, row_bytes);
  }
}

error_code image_yuv_pad(image_t *out, const image_t *picture, int border) {
  *out = image_t{};
  const int bpp = image_count_components(picture->format);
  if (bpp == 0 || border < 0) return ERROR_INVALID_ARGUMENT;
  // Rounding to 16 adds up to 15 pixels to the right margin, so it reaches border + 15 at most. A
  // picture wider than border + 16 therefore covers each margin with a single reflection; the
  // height is treated alike.
  if (picture->width <= border + 16) {
    QZ_INFO(DEBUG_PHONE, "Image is too narrow: %dx%d", picture->width, picture->height);
    return ERROR_NOT_SUPPORTED;
  }
  if (picture->height <= border + 16) {
    QZ_INFO(DEBUG_PHONE, "Image is too short: %dx%d", picture->width, picture->height);
    return ERROR_NOT_SUPPORTED;
  }
  // A picture of 100 by 50 with a border of 8 becomes 112 + 16 = 128 by 64 + 16 = 80.
  const int width = round_up_16(picture->width) + 2 * border, height = round_up_16(picture->height) + 2 * border;
  error_code err = image_make_packed(out, picture->format, width, height);
  if (err != ERROR_SUCCESS) return err;
  // The picture goes to (border, border), so what the rounding added falls on the right and
  // bottom: in the example the left margin is 8 and the right one 20.
  for (int r = 0; r < picture->height; r++)
    memcpy(out->plane[0] + static_cast<ptrdiff_t>(r + border) * out->pitch[0] + border * bpp,
           picture->plane[0] + static_cast<ptrdiff_t>(r) * picture->pitch[0],
           static_cast<size_t>(picture->width) * bpp);
  mirror_edges_planar(out->plane[0], out->pitch[0], bpp, border, border, picture->width, picture->height, width,
                      height);
  QZ_INFO(DEBUG_PHONE, "Expanded from %dx%d to %dx%d", picture->width, picture->height, width, height);
  return ERROR_SUCCESS;
}

error_code image_i420_pad(image_t *out, const image_t *picture, int border) {
  *out = image_t{};
  if (picture->format != IMAGE_FORMAT_I420 || border < 0) return ERROR_INVALID_ARGUMENT;
  // Each margin stays narrower than the picture. Unlike image_yuv_pad, the result is not rounded
  // up to 16.
  if (border >= picture->width || border >= picture->height) return ERROR_NOT_SUPPORTED;
  const int width = picture->width + 2 * border, height = picture->height + 2 * border;
  error_code err = image_make_i420(out, width, height);
  if (err != ERROR_SUCCESS) return err;
  for (int p = 0; p < 3; p++) {
    // Chroma planes have half the sides, rounded up, while the border is rounded down. For a 5 by
    // 5 picture with a border of 3, the luma side is 11; a chroma plane is 6 wide with 3 columns
    // of picture, 1 of margin on the left and 2 on the right.
    const int shift = p ? 1 : 0, b = border >> shift;
    const int w = (picture->width + shift) >> shift, h = (picture->height + shift) >> shift;
    const int fw = (width + shift) >> shift, fh = (height + shift) >> shift;
    for (int r = 0; r < h; r++)
      memcpy(out->plane[p] + static_cast<ptrdiff_t>(r + b) * out->pitch[p] + b,
             picture->plane[p] + static_cast<ptrdiff_t>(r) * picture->pitch[p], static_cast<size_t>(w));
    mirror_edges_planar(out->plane[p], out->pitch[p], 1, b, b, w, h, fw, fh);
  }
  return ERROR_SUCCESS;
}
