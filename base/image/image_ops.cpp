// Format-generic pixel operations: copy, blend, fill, blank, views and
// difference pictures.

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "base/image/image.h"
#include "base/image/image_kernels.h"

// Moves, blends and fills picture samples plane by plane, choosing bytes per row and row counts
// from the format. Whole-picture calls check sizes and formats, then hand each plane to the copy
// and fill helpers, which step by pitch and leave row padding alone unless rows have none.
// image_offset copies no samples: it builds a view whose planes point into its parent, so the
// parent's memory must outlive the view. Chroma sizes and offsets are halved with integer
// division, and formats without a case return ERROR_INVALID_ARGUMENT.
void image_copy_plane(uint8_t *dst, const uint8_t *src, int bytes, int rows, int dst_pitch,
                      int src_pitch) {
  const image_kernels *k = image_kernels_get();
  // Rows without padding are one block: one copy moves it faster than a
  // copy a row.
  if (bytes == dst_pitch && bytes == src_pitch && rows > 0) {
    // Widening before the multiply keeps a large plane from overflowing int, and the rows test
    // above keeps a negative count from turning into a huge size.
    k->copy_bytes(dst, src, static_cast<size_t>(bytes) * static_cast<size_t>(rows));
    return;
  }
  for (int r = 0; r < rows; r++)
    k->copy_bytes(dst + static_cast<ptrdiff_t>(r) * dst_pitch, src + static_cast<ptrdiff_t>(r) * src_pitch,
                  static_cast<size_t>(bytes));
}

// memset stores only the low byte of value. Bytes between the row's end and the pitch are not
// touched.
void image_fill_plane(uint8_t *plane, int bytes, int rows, int pitch, int value) {
  for (int r = 0; r < rows; r++)
    memset(plane + static_cast<ptrdiff_t>(r) * pitch, value, static_cast<size_t>(bytes));
}

namespace {

// Each side steps by its own pitch, so the two pictures may be padded differently.
void copy_i(image_t *dst, const image_t *src, int i, int bytes, int rows) {
  image_copy_plane(dst->plane[i], src->plane[i], bytes, rows, dst->pitch[i], src->pitch[i]);
}

void copy_yuv420(image_t *dst, const image_t *src) {
  const int w = src->width, h = src->height;
  copy_i(dst, src, 0, w, h);
  copy_i(dst, src, 1, w / 2, h / 2);
  copy_i(dst, src, 2, w / 2, h / 2);
}

}  // namespace

// Both pictures must already have their planes laid out. Each rejection happens before a sample is
// written, so a failed copy leaves the destination as it was.
error_code image_copy(image_t *dst, const image_t *src) {
  if (dst->width != src->width || dst->height != src->height) return ERROR_INVALID_ARGUMENT;
  const int w = src->width, h = src->height;
  // Two mixed pairs are accepted, where the destination only adds alpha. Its plane 3 is left as it
  // was, so the caller has to fill it.
  if (dst->format == IMAGE_FORMAT_RGBA_PLANAR && src->format == IMAGE_FORMAT_RGB_PLANAR) {
    for (int i = 0; i < 3; i++) copy_i(dst, src, i, w, h);
  } else if (dst->format == IMAGE_FORMAT_I420A && src->format == IMAGE_FORMAT_I420) {
    copy_yuv420(dst, src);
  } else {
    if (dst->format != src->format) return ERROR_INVALID_ARGUMENT;
    switch (src->format) {
      case IMAGE_FORMAT_YUYV:
        copy_i(dst, src, 0, 2 * w, h);
        break;
      case IMAGE_FORMAT_I420A:
        // Only the extra plane is copied here; the fallthrough handles the three shared with I420.
        copy_i(dst, src, 3, w, h);
        [[fallthrough]];
      case IMAGE_FORMAT_I420:
      case IMAGE_FORMAT_YV12:
        copy_yuv420(dst, src);
        break;
      case IMAGE_FORMAT_NV12:
        copy_i(dst, src, 0, w, h);
        // Chroma samples are interleaved in pairs: w / 2 pairs of two bytes make a row of w bytes,
        // over half the rows.
        copy_i(dst, src, 1, w, h / 2);
        break;
      case IMAGE_FORMAT_YUV422:
        copy_i(dst, src, 0, w, h);
        copy_i(dst, src, 1, w / 2, h);
        copy_i(dst, src, 2, w / 2, h);
        break;
      case IMAGE_FORMAT_RGBA_PLANAR:
        copy_i(dst, src, 3, w, h);
        [[fallthrough]];
      case IMAGE_FORMAT_YUV444:
      case IMAGE_FORMAT_RGB_PLANAR:
        for (int i = 0; i < 3; i++) copy_i(dst, src, i, w, h);
        break;
      case IMAGE_FORMAT_RGB:
      case IMAGE_FORMAT_BGR:
      case IMAGE_FORMAT_YUV_PACKED:
      case IMAGE_FORMAT_YUV_PACKED_FULL_RANGE:
        copy_i(dst, src, 0, 3 * w, h);
        break;
      case IMAGE_FORMAT_RGBA:
        copy_i(dst, src, 0, 4 * w, h);
        break;
      case IMAGE_FORMAT_JPEG:
        // The destination's length says how much it holds; never more than
        // the source has.
        if (dst->pitch[0] > src->pitch[0] || dst->pitch[0] < 0) return ERROR_INVALID_ARGUMENT;
        // pitch[0] is a byte length for this format, not a row stride, so a single copy moves the
        // whole picture.
        memcpy(dst->plane[0], src->plane[0], static_cast<size_t>(dst->pitch[0]));
        break;
      default:
        return ERROR_INVALID_ARGUMENT;
    }
  }
  // Reached only on success. Aspect and crop travel with the samples, while the user fields stay
  // the destination's own.
  dst->aspect_width = src->aspect_width;
  dst->aspect_height = src->aspect_height;
  dst->crop_left = src->crop_left;
  dst->crop_right = src->crop_right;
  dst->crop_top = src->crop_top;
  dst->crop_bottom = src->crop_bottom;
  return ERROR_SUCCESS;
}

// Blends the source over what the destination already holds, weighted by the source's alpha plane,
// so the destination must hold a valid picture beforehand.
error_code image_copy_alpha(image_t *dst, const image_t *src) {
  if (dst->format != IMAGE_FORMAT_I420 || src->format != IMAGE_FORMAT_I420A ||
      dst->width != src->width || dst->height != src->height)
    return ERROR_INVALID_ARGUMENT;
  for (int y = 0; y < src->height; y++) {
    const uint8_t *a_row = src->plane[3] + static_cast<ptrdiff_t>(y) * src->pitch[3];
    const uint8_t *sy = src->plane[0] + static_cast<ptrdiff_t>(y) * src->pitch[0];
    uint8_t *dy = dst->plane[0] + static_cast<ptrdiff_t>(y) * dst->pitch[0];
    for (int x = 0; x < src->width; x++) {
      int a = a_row[x];
      // Stretches alpha from 0..255 to 0..256 so the shift by 8 is exact at both ends: 255 becomes
      // 256 and yields the source sample unchanged, 0 keeps the destination, and 128 stays 128, an
      // even mix.
      int k = a > 128 ? a + 1 : a;
      dy[x] = static_cast<uint8_t>((sy[x] * k + dy[x] * (256 - k)) >> 8);
      // Chroma is blended once for each 2x2 block, at its even row and column, using the alpha of
      // that top-left pixel.
      if ((x | y) & 1) continue;
      // Chroma is blended as a distance from 128. The 32768 is 128 * 256, which puts the centre
      // back and keeps the sum from going negative before the shift. With source 200, destination
      // 100 and k 128: 9216 - 3584 + 32768 = 38400, and 38400 >> 8 = 150.
      for (int p = 1; p <= 2; p++) {
        const uint8_t *s = src->plane[p] + static_cast<ptrdiff_t>(y / 2) * src->pitch[p] + x / 2;
        uint8_t *d = dst->plane[p] + static_cast<ptrdiff_t>(y / 2) * dst->pitch[p] + x / 2;
        *d = static_cast<uint8_t>(((*s - 128) * k + (*d - 128) * (256 - k) + 32768) >> 8);
      }
    }
  }
  return ERROR_SUCCESS;
}

error_code image_clone(image_t *dst, const image_t *src, uint8_t *buffer) {
  // The planes are placed afresh with alignment 4 instead of reusing the source's offsets. The
  // buffer must hold src->raw_size bytes, as that size is recorded without a check; a null buffer
  // keeps the one dst already has.
  image_make_internal(dst, src->format, src->width, src->height, 4, buffer, src->raw_size, 3,
                      src->pitch);
  return image_copy(dst, src);
}

namespace {

// Values are taken one per plane or component, in plane order.
error_code fill_values(image_t *image, const int *v, int count) {
  const int w = image->width, h = image->height;
  auto fill = [&](int i, int bytes, int rows, int value) {
    image_fill_plane(image->plane[i], bytes, rows, image->pitch[i], value);
  };
  switch (image->format) {
    case IMAGE_FORMAT_YUYV:
      // One value covers luma and chroma bytes alike, because the fill cannot tell them apart
      // within a row.
      fill(0, 2 * w, h, v[0]);
      return ERROR_SUCCESS;
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_YV12:
    case IMAGE_FORMAT_I420A:
      fill(0, w, h, v[0]);
      fill(1, w / 2, h / 2, v[1]);
      fill(2, w / 2, h / 2, v[2]);
      // Alpha is written only when a fourth value was supplied.
      if (image->format == IMAGE_FORMAT_I420A && count > 3) fill(3, w, h, v[3]);
      return ERROR_SUCCESS;
    case IMAGE_FORMAT_NV12:
      fill(0, w, h, v[0]);
      // Both chroma components share this plane, so they get the same value.
      fill(1, w, h / 2, v[1]);
      return ERROR_SUCCESS;
    case IMAGE_FORMAT_YUV422:
      fill(0, w, h, v[0]);
      fill(1, w / 2, h, v[1]);
      fill(2, w / 2, h, v[2]);
      return ERROR_SUCCESS;
    case IMAGE_FORMAT_RGBA_PLANAR:
      if (count > 3) fill(3, w, h, v[3]);
      [[fallthrough]];
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR:
      for (int i = 0; i < 3; i++) fill(i, w, h, v[i]);
      return ERROR_SUCCESS;
    case IMAGE_FORMAT_ALPHA:
      fill(0, w, h, v[0]);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

// Tells image_fill how many arguments to read, so it must agree with the values fill_values uses
// for each format. The default of 3 also applies to formats that fill_values then rejects.
int fill_value_count(uint32_t format) {
  switch (format) {
    case IMAGE_FORMAT_YUYV:
    case IMAGE_FORMAT_ALPHA:
      return 1;
    case IMAGE_FORMAT_NV12:
      return 2;
    case IMAGE_FORMAT_I420A:
    case IMAGE_FORMAT_RGBA_PLANAR:
      return 4;
    default:
      return 3;
  }
}

}  // namespace

error_code image_fill(image_t *image, ...) {
  int values[4] = {};
  int count = fill_value_count(image->format);
  va_list args;
  va_start(args, image);
  // Each argument must be passed as an int, and there must be as many as fill_value_count says;
  // reading a missing or differently typed one is undefined behaviour.
  for (int i = 0; i < count; i++) values[i] = va_arg(args, int);
  va_end(args);
  return fill_values(image, values, count);
}

error_code image_blank(image_t *image) {
  switch (image->format) {
    case IMAGE_FORMAT_YUYV:
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_YV12:
    case IMAGE_FORMAT_YUV422:
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_NV12:
    case IMAGE_FORMAT_I420A: {
      // Zero luma with chroma at its neutral 128 gives black, and alpha, where there is one,
      // becomes 0. NV12 uses only the first two values.
      int yuv[4] = {0, 128, 128, 0};
      // With a single byte value for the packed row, 128 keeps chroma neutral at the price of
      // mid-grey luma instead of black.
      if (image->format == IMAGE_FORMAT_YUYV) yuv[0] = 128;
      return fill_values(image, yuv, 4);
    }
    case IMAGE_FORMAT_RGB_PLANAR:
    case IMAGE_FORMAT_RGBA_PLANAR:
    case IMAGE_FORMAT_ALPHA: {
      // Alpha is cleared along with the colour planes, so a blanked RGBA picture has alpha 0
      // throughout.
      int zero[4] = {};
      return fill_values(image, zero, 4);
    }
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

// The bounds test compares x with src->width - width instead of adding x and width, so large
// offsets cannot overflow int.
error_code image_offset(image_t *dst, const image_t *src, int x, int y, int width, int height) {
  dst->format = src->format;
  dst->width = width;
  dst->height = height;
  dst->aspect_width = dst->aspect_height = 0;
  dst->crop_left = dst->crop_right = dst->crop_top = dst->crop_bottom = 0;
  dst->user2 = 0;
  // Cleared before the checks, so a rejected rectangle or format leaves null planes rather than
  // stale pointers.
  for (int i = 0; i < 4; i++) {
    dst->plane[i] = nullptr;
    dst->pitch[i] = 0;
  }
  // A rectangle outside the parent (crop offsets come from a peer's stream)
  // would make a view over memory that is not the picture's.
  if (x < 0 || y < 0 || width < 0 || height < 0 || x > src->width - width ||
      y > src->height - height)
    return ERROR_INVALID_ARGUMENT;
  const ptrdiff_t h = height;
  auto at = [&](int i, ptrdiff_t row, ptrdiff_t column) {
    return src->plane[i] + row * src->pitch[i] + column;
  };
  uint8_t *end = nullptr;
  switch (src->format) {
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_YV12:
    case IMAGE_FORMAT_I420A:
      dst->plane[0] = at(0, y, x);
      // Odd offsets round down to the chroma sample that covers them: x = 3 starts at chroma
      // column 1, shared by luma columns 2 and 3.
      dst->plane[1] = at(1, y / 2, x / 2);
      dst->plane[2] = at(2, y / 2, x / 2);
      // `end` closes the last plane in memory order and serves only to work out size_bytes below.
      end = dst->plane[2] + (h * src->pitch[2]) / 2;
      if (src->format == IMAGE_FORMAT_I420A) {
        dst->plane[3] = at(3, y, x);
        end = dst->plane[3] + h * src->pitch[3];
      }
      break;
    case IMAGE_FORMAT_YUV422:
      dst->plane[0] = at(0, y, x);
      dst->plane[1] = at(1, y, x / 2);
      // Chroma is halved across but not down, so the row offset stays y.
      dst->plane[2] = at(2, y, x / 2);
      end = dst->plane[2] + h * src->pitch[2];
      break;
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR:
    case IMAGE_FORMAT_RGBA_PLANAR: {
      int count = src->format == IMAGE_FORMAT_RGBA_PLANAR ? 4 : 3;
      for (int i = 0; i < count; i++) dst->plane[i] = at(i, y, x);
      end = dst->plane[count - 1] + h * src->pitch[count - 1];
      break;
    }
    case IMAGE_FORMAT_ALPHA:
      dst->plane[0] = at(0, y, x);
      end = dst->plane[0] + h * src->pitch[0];
      break;
    case IMAGE_FORMAT_RGB:
    case IMAGE_FORMAT_BGR:
    case IMAGE_FORMAT_YUV_PACKED:
    case IMAGE_FORMAT_YUV_PACKED_FULL_RANGE:
      dst->plane[0] = at(0, y, 3 * static_cast<ptrdiff_t>(x));
      end = dst->plane[0] + h * src->pitch[0];
      break;
    case IMAGE_FORMAT_RGBA:
    case IMAGE_FORMAT_BGRA:
      dst->plane[0] = at(0, y, 4 * static_cast<ptrdiff_t>(x));
      end = dst->plane[0] + h * src->pitch[0];
      break;
    default:
      return ERROR_INVALID_ARGUMENT;
  }
  // The view keeps its parent's strides, since its rows still lie inside the parent's rows.
  for (int i = 0; i < image_format_num_planes(src->format); i++) dst->pitch[i] = src->pitch[i];
  // This is a span from the view's first sample to the end of its last plane, so it includes
  // parent bytes that lie between the view's rows and planes.
  dst->size_bytes = static_cast<int>(end - dst->plane[0]);
  // A view of a view measures from its parent's first plane.
  const uint8_t *base = src->raw != nullptr ? src->raw : src->plane[0];
  // Counts the bytes left in the parent's buffer after the view's first sample. With a 1000-byte
  // parent, a view starting at byte 100 has 900; a view of that view 50 bytes further on has 850.
  dst->raw_size = static_cast<int>(base + src->raw_size - dst->plane[0]);
  // A null raw marks this image as a view, which is what makes a nested image_offset measure from
  // plane 0.
  dst->raw = nullptr;
  return ERROR_SUCCESS;
}

error_code image_diff(image_t *dst, const image_t *a, const image_t *b) {
  if (dst->format != a->format || dst->format != b->format || dst->width != a->width ||
      dst->width != b->width || dst->height != a->height || dst->height != b->height)
    return ERROR_INVALID_ARGUMENT;
  auto diff = [&](int i, int bytes, int rows) {
    for (int r = 0; r < rows; r++) {
      const uint8_t *pa = a->plane[i] + static_cast<ptrdiff_t>(r) * a->pitch[i];
      const uint8_t *pb = b->plane[i] + static_cast<ptrdiff_t>(r) * b->pitch[i];
      uint8_t *pd = dst->plane[i] + static_cast<ptrdiff_t>(r) * dst->pitch[i];
      // Adding 255 before halving fits differences of -255..255 into a byte. Equal samples give
      // 127, 255 against 0 gives 255, and 0 against 255 gives 0. Halving loses the lowest bit, so
      // a difference of -1 also reads as 127.
      for (int c = 0; c < bytes; c++) pd[c] = static_cast<uint8_t>((pa[c] + 255 - pb[c]) >> 1);
    }
  };
  const int w = a->width, h = a->height;
  if (a->format == IMAGE_FORMAT_I420) {
    diff(0, w, h);
    diff(1, w / 2, h / 2);
    diff(2, w / 2, h / 2);
  } else if (a->format == IMAGE_FORMAT_RGB) {
    diff(0, 3 * w, h);
  } else {
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

namespace {

// No cache operation is done; the answer only tells whether the format is accepted. Packed formats
// and NV12 are refused.
error_code cache_maintenance(const image_t *image) {
  switch (image->format) {
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_YUV422:
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR:
    case IMAGE_FORMAT_RGBA_PLANAR:
    case IMAGE_FORMAT_ALPHA:
    case IMAGE_FORMAT_I420A:
    case IMAGE_FORMAT_YV12:
      return ERROR_SUCCESS;  // caches are coherent here
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

}  // namespace

error_code image_cache_flush(const image_t *image) { return cache_maintenance(image); }
error_code image_cache_invalidate(const image_t *image) { return cache_maintenance(image); }
