// The validity check that pools run on every reference change.

#include "base/image/image.h"
#include "base/qzc/debug/debug.h"

namespace {

// Checked before the planes are counted, so image_num_planes is asked only about the formats
// listed here.
bool sane_format(uint32_t format) {
  switch (format) {
    case IMAGE_FORMAT_YUYV: case IMAGE_FORMAT_I420: case IMAGE_FORMAT_NV12:
    case IMAGE_FORMAT_YUV422: case IMAGE_FORMAT_YUV444: case IMAGE_FORMAT_YUV422I:
    case IMAGE_FORMAT_RGB: case IMAGE_FORMAT_RGBA: case IMAGE_FORMAT_RGB_PLANAR:
    case IMAGE_FORMAT_RGBA_PLANAR: case IMAGE_FORMAT_ALPHA: case IMAGE_FORMAT_JPEG:
    case IMAGE_FORMAT_I420A: case IMAGE_FORMAT_BGR: case IMAGE_FORMAT_YV12:
    case IMAGE_FORMAT_EXTERNAL_25:
      return true;
    default:
      return false;
  }
}

// Bytes a plane spans for the overlap rule; one row where the layout is not
// known well enough to say more.
int64_t plane_extent(const image_t *image, int i) {
  // Multiplied in 64 bits so a large pitch and height cannot overflow. The result keeps the sign
  // of the pitch, and the caller relies on that for pictures stored bottom row first.
  const int64_t full = static_cast<int64_t>(image->pitch[i]) * image->height;
  switch (image->format) {
    case IMAGE_FORMAT_YUYV:
    case IMAGE_FORMAT_RGB:
    case IMAGE_FORMAT_RGBA:
      return i == 0 ? full : image->pitch[i];
    case IMAGE_FORMAT_I420:
      // Chroma has half the rows: with pitch 8 and height 16 a plane spans 8 * 16 / 2 = 64 bytes.
      return i == 0 ? full : full / 2;
    case IMAGE_FORMAT_NV12:
      return i == 0 ? full : full / 2;
    case IMAGE_FORMAT_I420A:
      // Planes 0 and 3 have every row, while planes 1 and 2 have half of them.
      return (i == 1 || i == 2) ? full / 2 : full;
    default:
      return image->pitch[i];
  }
}

}  // namespace

// Logs the reason and returns 1 from the function that uses it. The do/while wrapper makes it one
// statement, so it can follow an if without braces.
#define INSANE(...)                      \
  do {                                   \
    QZ_WARN(DEBUG_BASE, __VA_ARGS__);    \
    return 1;                            \
  } while (0)

// Returns 0 for a valid picture and 1 at the first rule broken. The order matters: the format and
// sizes are settled before the planes are counted and their extents computed.
int image_sane(const image_t *image, int allow_blank) {
  const void *p = image;
  if (image == nullptr) INSANE("Image %p insane: null pointer.", p);
  // Decided first because an allowed blank picture passes without its other fields being looked
  // at.
  if (image->format == IMAGE_FORMAT_BLANK) {
    if (allow_blank) return 0;
    INSANE("Image %p insane: blank, but blank not allowed.", p);
  }
  if (image->width < IMAGE_MIN_WIDTH || image->width > IMAGE_MAX_WIDTH)
    INSANE("Image %p insane: width %d not in range [%d,%d].", p, image->width, IMAGE_MIN_WIDTH,
           IMAGE_MAX_WIDTH);
  if (image->height < IMAGE_MIN_HEIGHT || image->height > IMAGE_MAX_HEIGHT)
    INSANE("Image %p insane: height %d not in range [%d,%d].", p, image->height, IMAGE_MIN_HEIGHT,
           IMAGE_MAX_HEIGHT);
  // Both zero or both nonzero pass; 16x0 fails.
  if ((image->aspect_width == 0) != (image->aspect_height == 0))
    INSANE("Image %p insane: aspect %dx%d has exactly one nonzero.", p, image->aspect_width,
           image->aspect_height);
  // Summed in 64 bits so two large crops cannot wrap past the test. With width 100, crops of 60
  // and 40 pass and 60 and 50 fail.
  if ((image->crop_left || image->crop_right) &&
      static_cast<int64_t>(image->crop_left) + image->crop_right > image->width)
    INSANE("Image %p insane: horizontal crop [%i, %i] exceeds image size %i", p, image->crop_left,
           image->crop_right, image->width);
  if ((image->crop_top || image->crop_bottom) &&
      static_cast<int64_t>(image->crop_top) + image->crop_bottom > image->height)
    INSANE("Image %p insane: vertical crop [%i, %i] exceeds image size %i", p, image->crop_bottom,
           image->crop_top, image->height);
  if (!sane_format(image->format))
    INSANE("Image %p insane: unknown format %d.", p, static_cast<int>(image->format));
  if (image->raw_size < image->size_bytes)
    INSANE("Image %p insane: raw size %d less than size %d.", p, image->raw_size,
           image->size_bytes);
  // The unsigned cast lets one comparison catch negative sizes too: -1 becomes 4294967295.
  if (static_cast<uint32_t>(image->raw_size) > IMAGE_MAX_RAW_SIZE)
    INSANE("Image %p insane: raw size %d not in range [%d,%d].", p, image->raw_size, 0,
           IMAGE_MAX_RAW_SIZE);
  if (static_cast<uint32_t>(image->size_bytes) > IMAGE_MAX_RAW_SIZE)
    INSANE("Image %p insane: size %d not in range [%d,%d].", p, image->size_bytes, 0,
           IMAGE_MAX_RAW_SIZE);
  // This format counts as having no planes, so the later loop requires all four pitches and
  // pointers to be zero.
  const int planes = image->format == IMAGE_FORMAT_EXTERNAL_25 ? 0 : image_num_planes(image);
  for (int i = 0; i < planes; i++) {
    // Negative pitches are accepted down to the same limit; for JPEG the pitch is not checked at
    // all.
    if (image->format != IMAGE_FORMAT_JPEG &&
        (image->pitch[i] < -IMAGE_MAX_PITCH || image->pitch[i] > IMAGE_MAX_PITCH))
      INSANE("Image %p insane: pitch[%d] %d not in range [%d,%d].", p, i, image->pitch[i],
             -IMAGE_MAX_PITCH, IMAGE_MAX_PITCH);
    if (image->plane[i] == nullptr) INSANE("Image %p insane: plane[%d] null.", p, i);
  }
  // Entries beyond the format's planes must be cleared, which catches values left over from
  // another format.
  for (int i = planes; i < 4; i++) {
    if (image->pitch[i] != 0)
      INSANE("Image %p insane: pitch[%d] %d out of range but nonzero.", p, i, image->pitch[i]);
    if (image->plane[i] != nullptr)
      INSANE("Image %p insane: plane[%d] %p out of range but nonnull.", p, i,
             static_cast<void *>(image->plane[i]));
  }
  // Each plane becomes a half-open address range, start included and end excluded.
  uintptr_t start[4], end[4];
  for (int i = 0; i < planes; i++) {
    const auto s = reinterpret_cast<uintptr_t>(image->plane[i]);
    const int64_t extent = plane_extent(image, i);
    if (extent >= 0) {
      start[i] = s;
      end[i] = s + static_cast<uintptr_t>(extent);
    } else {
      // With a negative pitch the plane pointer marks the highest row in memory. For pitch -16 and
      // 4 rows the extent is -64, so the range runs from s - 48 to s + 16.
      start[i] = s + static_cast<uintptr_t>(extent - image->pitch[i]);
      end[i] = s - static_cast<uintptr_t>(static_cast<int64_t>(image->pitch[i]));
    }
  }
  for (int i = 0; i < planes; i++)
    for (int j = i + 1; j < planes; j++) {
      // True when either end of a lies within b. A range that wholly encloses the other has
      // neither end inside it, so the test is made both ways. Planes that merely touch do not
      // overlap.
      auto inside = [&](int a, int b) {
        return (start[a] >= start[b] && start[a] < end[b]) ||
               (end[a] > start[b] && end[a] <= end[b]);
      };
      if (inside(i, j) || inside(j, i))
        INSANE("Image %p insane: planes %d and %d overlap: [%p,%p] and [%p,%p].", p, i, j,
               reinterpret_cast<void *>(start[i]), reinterpret_cast<void *>(end[i]),
               reinterpret_cast<void *>(start[j]), reinterpret_cast<void *>(end[j]));
    }
  return 0;
}
