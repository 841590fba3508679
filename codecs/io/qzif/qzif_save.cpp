// Writing a picture as a QZIZ file.

#include <cstdio>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/qzif/qzif.h"

namespace {

void write_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes the working picture of the stored format over `area` and fills it
// from the source; 1 with a log line for a pair that is not handled.
error_code make_working(image_t *work, const image_t *src, uint32_t format, uint8_t *area) {
  const int w = src->width, h = src->height;
  int pitches[2] = {w, w / 2};
  int n_pitches = 1;
  switch (format) {
    case IMAGE_FORMAT_I420:
      if (src->format != IMAGE_FORMAT_I420 && src->format != IMAGE_FORMAT_RGB) {
        QZ_WARN(DEBUG_IO, "Input image format %d not supported.", static_cast<int>(src->format));
        return ERROR_UNKNOWN;
      }
      n_pitches = 2;
      break;
    case IMAGE_FORMAT_RGB:
      pitches[0] = 3 * w;
      break;
    case IMAGE_FORMAT_RGB_PLANAR:
      break;
    case IMAGE_FORMAT_I420A:
      if (src->format != IMAGE_FORMAT_I420A) {
        QZ_WARN(DEBUG_IO, "Can't convert to YV12A from: %d", static_cast<int>(src->format));
        return ERROR_UNKNOWN;
      }
      n_pitches = 2;
      break;
    default:
      QZ_WARN(DEBUG_IO, "Image format %d not supported.", static_cast<int>(format));
      return ERROR_UNKNOWN;
  }
  const int needed = image_expected_size_helper(format, w, h, 1, n_pitches, pitches);
  if (w <= 0 || h <= 0 || needed < 0 || static_cast<size_t>(needed) > QZIF_AREA_SIZE) {
    QZ_WARN(DEBUG_IO, "Image { %d, %dx%d } too large to save.", static_cast<int>(format), w, h);
    return ERROR_UNKNOWN;
  }
  image_make_aligned_helper(work, format, w, h, 1, area, static_cast<int>(QZIF_AREA_SIZE), n_pitches, pitches);
  work->aspect_width = src->aspect_width;
  work->aspect_height = src->aspect_height;
  error_code e;
  if (format == IMAGE_FORMAT_I420 && src->format == IMAGE_FORMAT_RGB)
    e = image_rgb_to_i420(work, src);
  else if (format == IMAGE_FORMAT_RGB_PLANAR)
    e = image_rgb_to_rgb_planar(work, src);
  else
    e = image_copy(work, src);
  if (e != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IO, "Converting image format %d to %d failed: %d.", static_cast<int>(src->format),
            static_cast<int>(format), static_cast<int>(e));
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

size_t write_body(const image_t *work, uint8_t *out) {
  write_le32(out, work->format);
  write_le32(out + 4, static_cast<uint32_t>(work->width));
  write_le32(out + 8, static_cast<uint32_t>(work->height));
  write_le32(out + 12, static_cast<uint32_t>(work->aspect_width));
  write_le32(out + 16, static_cast<uint32_t>(work->aspect_height));
  uint8_t *at = out + QZIF_HEADER_SIZE;
  qzif_plane_rows planes[4];
  const int count = qzif_planes(work->format, work->width, work->height, planes);
  for (int i = 0; i < count; i++) {
    const uint8_t *row = work->plane[planes[i].plane];
    for (int64_t r = 0; r < planes[i].rows; r++) {
      memcpy(at, row, static_cast<size_t>(planes[i].bytes));
      at += planes[i].bytes;
      row += work->pitch[planes[i].plane];
    }
  }
  return static_cast<size_t>(at - out);
}

error_code write_file(const char *path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path, "wb");
  if (f == nullptr) {
    QZ_WARN(DEBUG_IO, "fopen(%s) failed, not found?", path);
    return ERROR_UNKNOWN;
  }
  if (fwrite("QZIZ", 1, 4, f) != 4) {
    QZ_WARN(DEBUG_IO, "fwrite(4) failed, file(system?) not writable?");
    fclose(f);
    return ERROR_UNKNOWN;
  }
  for (size_t at = 0; at < size; at += QZIF_WRITE_PIECE) {
    const size_t piece = size - at < QZIF_WRITE_PIECE ? size - at : QZIF_WRITE_PIECE;
    if (fwrite(data + at, 1, piece, f) != piece) {
      QZ_WARN(DEBUG_IO, "fwrite(%d) failed.", static_cast<int>(piece));
      fclose(f);
      return ERROR_UNKNOWN;
    }
  }
  // Buffered bytes may only fail to reach the disk here.
  if (fclose(f) != 0) {
    QZ_WARN(DEBUG_IO, "fclose(%s) failed.", path);
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

}  // namespace

error_code qzif_save_image_to_file(const image_t *picture, const char *path, uint32_t format) {
  uint8_t *page = static_cast<uint8_t *>(huge_alloc(1));
  if (page == nullptr) return ERROR_OUT_OF_MEMORY;
  uint8_t *const first = page, *const second = page + QZIF_AREA_SIZE;
  image_t work{};
  error_code e = make_working(&work, picture, format, first);
  if (e == ERROR_SUCCESS) {
    const size_t body_size = write_body(&work, second);
    size_t compressed = QZIF_AREA_SIZE;
    if (zlib_deflate(second, body_size, first, &compressed, 9) != 0)
      e = ERROR_UNKNOWN;
    else
      e = write_file(path, first, compressed);
  }
  huge_free(page, 1);
  return e;
}
