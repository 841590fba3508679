#pragma once
// qzif: one raw picture in a file, "QZIF" and the body as it stands, or
// "QZIZ" and the body as one zlib stream. The body is a little-endian
// header {format, width, height, aspect width, aspect height} and the rows
// of each plane, unpadded.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

constexpr size_t QZIF_HEADER_SIZE = 20;
constexpr uint32_t QZIF_MAGIC_PLAIN = 0x46495A51;       // "QZIF"
constexpr uint32_t QZIF_MAGIC_COMPRESSED = 0x5A495A51;  // "QZIZ"
// The halves of the work page: a file is read into one, its body inflated
// or its picture made in the other.
constexpr size_t QZIF_AREA_SIZE = 8u << 20;
constexpr size_t QZIF_WRITE_PIECE = 65536;

// One plane of the body: `rows` rows of `bytes`, into picture plane `plane`.
struct qzif_plane_rows {
  int plane;
  int64_t bytes;
  int64_t rows;
};

// The planes of a stored format, in file order; their count, 0 for a
// format that is not stored.
int qzif_planes(uint32_t format, int64_t width, int64_t height, qzif_plane_rows planes[4]);
int64_t qzif_rows_size(const qzif_plane_rows *planes, int count);

error_code qzif_load_raw_image_from_memory(const uint8_t *body, size_t size, image_t *picture, uint8_t *memory,
                                           size_t memory_size);
error_code qzif_load_image_from_memory(const uint8_t *bytes, size_t size, image_t *picture, uint8_t *memory,
                                       size_t memory_size);
// The picture's format chooses the conversion: 0 takes the file's.
error_code qzif_load_image_from_file(image_t *picture, const char *path);
// Always writes QZIZ at level 9.
error_code qzif_save_image_to_file(const image_t *picture, const char *path, uint32_t format);

// 0, or 1 with a log line; *out_size is the capacity on entry, the bytes
// produced on return.
int zlib_inflate(const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_size);
int zlib_deflate(const uint8_t *in, size_t in_size, uint8_t *out, size_t *out_size, int level);
