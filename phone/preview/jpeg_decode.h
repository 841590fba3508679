#pragma once
// JPEG photos straight into the cropped, reduced picture a preview or an
// avatar wants, never holding the full-size picture: rows before the crop
// are skipped by the library, the DCT scaling reduces by up to 8 and whole
// blocks of rows and columns are averaged after it. The picture stays in the
// file's own colour space (grey, RGB or packed full-range YUV).

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

enum jpeg_crop_type : uint32_t {
  JPEG_CROP_NONE = 0,
  JPEG_CROP_SQUARE = 1,
  JPEG_CROP_UPRIGHT = 2,  // a portrait's top square, else at most three heights wide
  JPEG_CROP_RECT = 3,     // x, y, w, h in the upright picture
};

enum jpeg_reduce_mode : uint32_t {
  JPEG_REDUCE_NONE = 0,
  JPEG_REDUCE_FIT = 1,   // the longer side at most N
  JPEG_REDUCE_FILL = 2,  // the shorter side at least N
};

struct jpeg_crop {
  uint32_t type;
  uint32_t x, y, w, h;
};

struct jpeg_parse_parameters {
  int32_t skip_scanlines;
  int32_t skip_samples_left;
  int32_t scale_denominator;
  int32_t scanlines;
  int32_t samples_per_scanline;
  int32_t post_idct_scale;
  int32_t display_width;
  int32_t display_height;
  int32_t output_width;
  int32_t output_height;
};

struct jpeg_info {
  uint32_t width;
  uint32_t height;
  uint32_t exif_orientation;
  uint32_t display_width;
  uint32_t display_height;
};

// Limits on what a file may make the decoder hold or do: a few hundred bytes
// can declare a picture whose coefficients fill gigabytes.
enum : uint64_t {
  JPEG_MAX_MEMORY = 256ull << 20,
  JPEG_MAX_PIXELS = 120000000ull,
  JPEG_MAX_SCANS = 500,
};

// Decodes `path` reduced by (mode, size) to the crop. 40 when the file cannot
// be opened; 2 for a crop that does not fit; 38 for CMYK and YCCK; 5 for a
// picture over the pixel or scan limits; 1 for a damaged file or a decoder
// that would need more than the memory limit. The picture owns its buffer
// (free it with image_reset) and is left empty on failure.
error_code image_from_jpeg(const char *path, uint32_t mode, uint32_t size, jpeg_info *info, image_t *picture,
                           const jpeg_crop *crop);

error_code jpeg_generate_parse_parameters(uint32_t width, uint32_t height, uint32_t orientation, uint32_t mode,
                                          uint32_t size, jpeg_parse_parameters *out, const jpeg_crop *crop);

// 1 to 8; 0 when the file has no orientation or it cannot be read.
uint32_t jpeg_read_exif_orientation(const char *path);
// The same from the payload of an APP1 marker (starting "Exif\0\0").
uint32_t jpeg_exif_orientation_from_app1(const uint8_t *data, size_t length);
bool jpeg_exif_flips_dimensions(uint32_t orientation);

// Descriptions for the log, always terminated.
void jpeg_summarise_parse_parameters(char *out, size_t size, const jpeg_parse_parameters *p);
void jpeg_summarise_crop(char *out, size_t size, const jpeg_crop *crop);
