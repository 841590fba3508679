// Laying planes out over a caller's buffer.

#include <climits>

#include "base/image/image.h"
#include "base/image/image_internal.h"
#include "base/qzc/debug/debug.h"

namespace {

// Lays one buffer out as picture planes: a format, a size and up to two pitches become plane
// pointers, per-plane pitches and a byte size. The make helpers go through image_make_internal,
// which sets the header fields first because lay_out reads format, height and raw from the image.
// The size query runs the same lay_out over a local image, so expected and real sizes follow the
// same rules. A positive alignment must be a power of two, since rounding works by masking: with
// align 4, address 5 becomes (5 + 3) & ~3 = 8.
uintptr_t align_up(uintptr_t address, int align) {
  if (align <= 0) return address;
  uintptr_t mask = static_cast<uintptr_t>(align) - 1;
  return (address + mask) & ~mask;
}

// Addresses are computed as integers so that the size query can lay out
// over a buffer that does not exist.
void lay_out(image_t *image, uintptr_t raw, int align, int p0, int p1) {
  // Held in 64 bits so that pitch times height is not computed in int.
  const int64_t h = image->height;
  uintptr_t planes[4] = {};
  int pitches[4] = {};
  uintptr_t end = 0;
  // Places one plane at the first aligned address after the previous one and moves `end` past it.
  // Calls must therefore run in memory order. With raw 0, align 4, p0 6, p1 3 and h 4, I420 planes
  // start at 0, 24 and 32, and `end` is 38.
  auto next = [&](int index, uintptr_t after, int64_t bytes, int pitch) {
    planes[index] = align_up(after, align);
    pitches[index] = pitch;
    end = planes[index] + static_cast<uintptr_t>(bytes);
    return end;
  };
  switch (image->format) {
    case IMAGE_FORMAT_I420:
    case IMAGE_FORMAT_YV12:
    case IMAGE_FORMAT_I420A:
      next(0, raw, p0 * h, p0);
      next(1, end, (p1 * h) / 2, p1);
      next(2, end, (p1 * h) / 2, p1);
      if (image->format == IMAGE_FORMAT_I420A) next(3, end, p0 * h, p0);
      break;
    case IMAGE_FORMAT_NV12:
      next(0, raw, p0 * h, p0);
      next(1, end, (p1 * h) / 2, p1);
      break;
    case IMAGE_FORMAT_YUV422:
      next(0, raw, p0 * h, p0);
      next(1, end, p1 * h, p1);
      next(2, end, p1 * h, p1);
      break;
    case IMAGE_FORMAT_YUV422I:
      next(0, raw, p0 * h, p0);
      next(1, end, p1 * h, p1);
      break;
    case IMAGE_FORMAT_YUV444:
    case IMAGE_FORMAT_RGB_PLANAR:
    case IMAGE_FORMAT_RGBA_PLANAR: {
      int count = image->format == IMAGE_FORMAT_RGBA_PLANAR ? 4 : 3;
      next(0, raw, p0 * h, p0);
      // These planes are full size, so they share p0 and p1 is not used.
      for (int i = 1; i < count; i++) next(i, end, p0 * h, p0);
      break;
    }
    case IMAGE_FORMAT_JPEG:
    case IMAGE_FORMAT_PNG:
      planes[0] = align_up(raw, align);
      pitches[0] = p0;
      // For compressed pictures the pitch is the length of the whole data, so the height plays no
      // part.
      image->size_bytes = p0;
      break;
    case IMAGE_FORMAT_PIXMAP:
      planes[0] = raw;
      pitches[0] = p0;
      image->size_bytes = static_cast<int>(p0 * h);
      break;
    case IMAGE_FORMAT_BLANK:
      image->size_bytes = 0;
      break;
    case IMAGE_FORMAT_EXTERNAL_25:
    case IMAGE_FORMAT_EXTERNAL_26:
      // No memory is laid out here: the buffer is dropped, and the planes become null below.
      image->raw = nullptr;
      image->raw_size = 0;
      image->size_bytes = 0;
      break;
    case IMAGE_FORMAT_RESERVED_23:
      break;
    default:
      if (image->format > IMAGE_FORMAT_EXTERNAL_26) break;
      // The single-plane packed formats: no gap counted.
      planes[0] = align_up(raw, align);
      pitches[0] = p0;
      image->size_bytes = static_cast<int>(p0 * h);
      break;
  }
  // `end` stays 0 for the cases that set their own size. Measuring from raw rather than from plane
  // 0 counts the gap before the first plane.
  if (end != 0) image->size_bytes = static_cast<int>(end - raw);
  for (int i = 0; i < 4; i++) {
    image->plane[i] = reinterpret_cast<uint8_t *>(planes[i]);
    image->pitch[i] = pitches[i];
  }
}

}  // namespace

void image_make_internal(image_t *image, uint32_t format, int width, int height, int align,
                         uint8_t *raw, int raw_size, int n_pitches, const int *pitches) {
  int needed = image_format_num_pitches(format);
  if (n_pitches < needed)
    QZ_WARN(DEBUG_BASE, "Not enough args provided (%d of %d provided for format %d).", n_pitches,
            needed, static_cast<int>(format));
  // Pitches the caller did not give read as 0 rather than past its array.
  int p0 = (n_pitches > 0 && pitches != nullptr) ? pitches[0] : 0;
  int p1 = (n_pitches > 1 && pitches != nullptr) ? pitches[1] : 0;

  image->format = format;
  image->width = width;
  image->height = height;
  image->aspect_width = image->aspect_height = 0;
  image->crop_left = image->crop_right = image->crop_top = image->crop_bottom = 0;
  image->user0 = image->user1 = 0;
  image->user3 = 0;
  // A null buffer keeps the image's earlier raw and raw_size, so those fields must already be set.
  if (raw != nullptr) {
    image->raw = raw;
    image->raw_size = raw_size;
  }
  lay_out(image, reinterpret_cast<uintptr_t>(image->raw), align, p0, p1);
  // An overflow is only logged; the planes are already set and may reach past the buffer.
  if (image->size_bytes > image->raw_size)
    QZ_WARN(DEBUG_BASE, "Image overflow: raw %p raw_size %d size_bytes %d.",
            static_cast<void *>(image->raw), image->raw_size, image->size_bytes);
}

void image_make_helper(image_t *image, uint32_t format, int width, int height, uint8_t *raw,
                       int raw_size, int n_pitches, const int *pitches) {
  image_make_internal(image, format, width, height, 4, raw, raw_size, n_pitches, pitches);
}

void image_make_aligned_helper(image_t *image, uint32_t format, int width, int height, int align,
                               uint8_t *raw, int raw_size, int n_pitches, const int *pitches) {
  image_make_internal(image, format, width, height, align, raw, raw_size, n_pitches, pitches);
}

int image_expected_size_helper(uint32_t format, int width, int height, int align, int n_pitches,
                               const int *pitches) {
  image_t probe{};
  probe.format = format;
  probe.width = width;
  probe.height = height;
  int p0 = (n_pitches > 0 && pitches != nullptr) ? pitches[0] : 0;
  int p1 = (n_pitches > 1 && pitches != nullptr) ? pitches[1] : 0;
  // Address 1 gives the largest leading gap: with align 4, plane 0 lands at 4 and the size grows
  // by 3 bytes, enough for a buffer at any address. The single-plane formats add no gap.
  lay_out(&probe, 1, align, p0, p1);
  return probe.size_bytes;
}
