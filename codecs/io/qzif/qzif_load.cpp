// Reading qzif bodies and files into pictures.

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/qzif/qzif.h"

namespace {

uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Largest file the read area of a file load holds.
constexpr int64_t kMaxFileSize = static_cast<int64_t>(QZIF_AREA_SIZE);

struct work_page {
  work_page() : page(static_cast<uint8_t *>(huge_alloc(1))) {}
  ~work_page() {
    if (page != nullptr) huge_free(page, 1);
  }
  work_page(const work_page &) = delete;
  work_page &operator=(const work_page &) = delete;
  uint8_t *page;
};

}  // namespace

error_code qzif_load_raw_image_from_memory(const uint8_t *body, size_t size, image_t *picture, uint8_t *memory,
                                           size_t memory_size) {
  if (size < QZIF_HEADER_SIZE) {
    QZ_WARN(DEBUG_IO, "Body of %zu bytes is shorter than its header.", size);
    return ERROR_SYNTAX;
  }
  const uint32_t format = read_le32(body);
  const int64_t w = read_le32(body + 4), h = read_le32(body + 8);
  qzif_plane_rows planes[4];
  const int count = qzif_planes(format, w, h, planes);
  if (count == 0) {
    QZ_WARN(DEBUG_IO, "Image in unsupported format %d.", static_cast<int>(format));
    return ERROR_IO;
  }
  // Sizes in 64 bits: a header may claim anything. The picture layer counts
  // in int, so every plane of the padded picture must stay well inside it.
  const int64_t luma_pitch = format == IMAGE_FORMAT_RGB ? (3 * w + 15) & ~int64_t{15} : (w + 15) & ~int64_t{15};
  if (w == 0 || h == 0 || w > INT_MAX / 4 || h > INT_MAX / 4 || luma_pitch * h > INT_MAX / 4) {
    QZ_WARN(DEBUG_IO, "Image size %lldx%lld is invalid.", static_cast<long long>(w), static_cast<long long>(h));
    return ERROR_INVALID_ARGUMENT;
  }
  const int64_t rows_size = qzif_rows_size(planes, count);
  if (static_cast<int64_t>(size - QZIF_HEADER_SIZE) < rows_size) {
    QZ_WARN(DEBUG_IO, "Body of %zu bytes is too short for image { %d, %lldx%lld } of %lld bytes.", size,
            static_cast<int>(format), static_cast<long long>(w), static_cast<long long>(h),
            static_cast<long long>(rows_size + static_cast<int64_t>(QZIF_HEADER_SIZE)));
    return ERROR_SYNTAX;
  }
  int pitches[2] = {static_cast<int>(luma_pitch), 0};
  int n_pitches = 1;
  if (format == IMAGE_FORMAT_I420 || format == IMAGE_FORMAT_YUV422 || format == IMAGE_FORMAT_I420A) {
    pitches[1] = static_cast<int>((w / 2 + 15) & ~int64_t{15});
    n_pitches = 2;
  }
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  const int needed = image_expected_size_helper(format, width, height, 16, n_pitches, pitches);
  if (memory == nullptr || needed < 0 || static_cast<size_t>(needed) > memory_size) {
    QZ_WARN(DEBUG_IO, "Data area provided too small for image { %d, %dx%d } makes %d > %d.", static_cast<int>(format),
            width, height, needed, static_cast<int>(memory_size > INT_MAX ? INT_MAX : memory_size));
    return ERROR_OUT_OF_MEMORY;
  }
  image_make_aligned_helper(picture, format, width, height, 16, memory, static_cast<int>(memory_size), n_pitches,
                            pitches);
  picture->aspect_width = static_cast<int>(read_le32(body + 12));
  picture->aspect_height = static_cast<int>(read_le32(body + 16));
  const uint8_t *in = body + QZIF_HEADER_SIZE;
  for (int i = 0; i < count; i++) {
    uint8_t *row = picture->plane[planes[i].plane];
    for (int64_t r = 0; r < planes[i].rows; r++) {
      memcpy(row, in, static_cast<size_t>(planes[i].bytes));
      in += planes[i].bytes;
      row += picture->pitch[planes[i].plane];
    }
  }
  const ptrdiff_t consumed = in - body;
  if (static_cast<size_t>(consumed) != size)
    QZ_WARN(DEBUG_IO, "Consumed wrong amount of input: %td of %d.", consumed, static_cast<int>(size));
  return ERROR_SUCCESS;
}

error_code qzif_load_image_from_memory(const uint8_t *bytes, size_t size, image_t *picture, uint8_t *memory,
                                       size_t memory_size) {
  const uint32_t magic = size >= 4 ? read_le32(bytes) : 0;
  if (magic == QZIF_MAGIC_PLAIN) return qzif_load_raw_image_from_memory(bytes + 4, size - 4, picture, memory, memory_size);
  if (magic != QZIF_MAGIC_COMPRESSED) {
    QZ_WARN(DEBUG_IO, "Insufficiently advanced (%08x).", magic);
    return ERROR_INVALID_ARGUMENT;
  }
  work_page work;
  if (work.page == nullptr) return ERROR_OUT_OF_MEMORY;
  size_t body_size = HUGE_PAGE_SIZE;
  if (zlib_inflate(bytes + 4, size - 4, work.page, &body_size) != 0) {
    QZ_WARN(DEBUG_IO, "Inflate failed (corrupt data?).");
    return ERROR_SYNTAX;
  }
  return qzif_load_raw_image_from_memory(work.page, body_size, picture, memory, memory_size);
}

namespace {

// Reads the whole file into the area; 5 for a file the area cannot hold.
error_code read_file(const char *path, uint8_t *area, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    QZ_WARN(DEBUG_IO, "fopen(%s) failed, not found?", path);
    return ERROR_NOT_FOUND;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size > kMaxFileSize) {
    QZ_WARN(DEBUG_IO, "File %s of %lld bytes is larger than %lld bytes.", path, static_cast<long long>(st.st_size),
            static_cast<long long>(kMaxFileSize));
    fclose(f);
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // One more byte than the area would show a file that grew since fstat.
  *size = fread(area, 1, QZIF_AREA_SIZE, f);
  const bool grew = *size == QZIF_AREA_SIZE && fgetc(f) != EOF;
  fclose(f);
  if (grew) {
    QZ_WARN(DEBUG_IO, "File %s is larger than %lld bytes.", path, static_cast<long long>(kMaxFileSize));
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  return ERROR_SUCCESS;
}

// Brings the file's picture into the caller's by the caller's format.
error_code convert_into(image_t *picture, const image_t *file) {
  switch (picture->format) {
    case IMAGE_FORMAT_BLANK: {
      // The clone lays the file's picture over the caller's memory, which must hold it.
      const int needed = image_expected_size_helper(file->format, file->width, file->height, 4, 3, file->pitch);
      if (picture->raw == nullptr || needed > picture->raw_size) {
        QZ_WARN(DEBUG_IO, "Picture memory of %d bytes too small for the file's %d bytes.", picture->raw_size, needed);
        return ERROR_OUT_OF_MEMORY;
      }
      return image_clone(picture, file, nullptr);
    }
    case IMAGE_FORMAT_I420:
      if (file->format == IMAGE_FORMAT_I420) return image_copy(picture, file);
      if (file->format == IMAGE_FORMAT_RGB_PLANAR) return image_rgb_planar_to_i420(picture, file);
      return ERROR_UNKNOWN;
    case IMAGE_FORMAT_RGB: {
      if (file->format != IMAGE_FORMAT_I420 && file->format != IMAGE_FORMAT_RGB_PLANAR &&
          file->format != IMAGE_FORMAT_RGB)
        return ERROR_UNKNOWN;
      // Remade at the file's size in the caller's own memory, which must hold it.
      const int pitch = 3 * file->width;
      if (picture->raw == nullptr || static_cast<int64_t>(pitch) * file->height > picture->raw_size) {
        QZ_WARN(DEBUG_IO, "Picture memory of %d bytes too small for RGB %dx%d.", picture->raw_size, file->width,
                file->height);
        return ERROR_OUT_OF_MEMORY;
      }
      image_make_helper(picture, IMAGE_FORMAT_RGB, file->width, file->height, picture->raw, picture->raw_size, 1,
                        &pitch);
      if (file->format == IMAGE_FORMAT_I420) return image_i420_to_rgb(picture, file);
      if (file->format == IMAGE_FORMAT_RGB_PLANAR) return image_rgb_planar_to_rgb(picture, file);
      return image_copy(picture, file);
    }
    default:
      if (picture->format == file->format) return image_copy(picture, file);
      QZ_WARN(DEBUG_IO, "Format mismatch (file %d != image %d).", static_cast<int>(file->format),
              static_cast<int>(picture->format));
      return ERROR_UNKNOWN;
  }
}

}  // namespace

error_code qzif_load_image_from_file(image_t *picture, const char *path) {
  work_page work;
  if (work.page == nullptr) return ERROR_OUT_OF_MEMORY;
  uint8_t *const read_area = work.page, *const other_area = work.page + QZIF_AREA_SIZE;
  size_t size = 0;
  error_code e = read_file(path, read_area, &size);
  if (e != ERROR_SUCCESS) return e;
  const uint32_t magic = size >= 4 ? read_le32(read_area) : 0;
  image_t file{};
  if (magic == QZIF_MAGIC_COMPRESSED) {
    size_t body_size = QZIF_AREA_SIZE;
    if (zlib_inflate(read_area + 4, size - 4, other_area, &body_size) != 0) {
      QZ_WARN(DEBUG_IO, "Inflate failed (corrupt file?).");
      return ERROR_UNKNOWN;
    }
    e = qzif_load_raw_image_from_memory(other_area, body_size, &file, read_area, QZIF_AREA_SIZE);
  } else if (magic == QZIF_MAGIC_PLAIN) {
    e = qzif_load_raw_image_from_memory(read_area + 4, size - 4, &file, other_area, QZIF_AREA_SIZE);
  } else {
    QZ_WARN(DEBUG_IO, "Missing magic number at start of qzif (saw %08x).", magic);
    return ERROR_UNKNOWN;
  }
  if (e != ERROR_SUCCESS) return e;
  return convert_into(picture, &file);
}
