#pragma once
// The pictures made from photos for messages and avatars: the small preview
// carried inside a message (one H.264-coded picture of at most 128 by 128
// behind a 4-byte header, under 1024 bytes), its expansion into a JPEG of
// four times its size, the mid-resolution JPEG of a photo, and the two
// avatar JPEGs of a square crop. Run on the attachment worker.

#include <cstddef>
#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

enum : int {
  PREVIEW_VERSION = 1,
  PREVIEW_MAX_BYTES = 1023,
  PREVIEW_MAX_SIDE = 128,
  PREVIEW_MID_RES_SIDE = 512,
  AVATAR_LOW_RES_SIDE = 300,
  AVATAR_HIGH_RES_SIDE = 2048,
};

struct preview_result {
  uint8_t *preview;  // the caller frees it with free()
  int32_t length;
  int32_t display_height, display_width;
  int32_t crop_height, crop_width;
  int32_t preview_height, preview_width;
  uint32_t exif_orientation;
};

error_code generate_preview(const char *jpeg_path, preview_result *out);
error_code expand_preview(const char *target_path, const uint8_t *data, size_t length);
error_code shrink_jpeg(const char *jpeg_path, const char *target_path);
error_code generate_avatar_low_res(const char *jpeg_path, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                   const char *target_path);
error_code generate_avatar_high_res(const char *jpeg_path, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                    const char *target_path);
error_code write_image_t_to_disk(const image_t *picture, const char *target_path);
// The displayed size of a picture after the preview's crop: a height above
// the width becomes the width, a width above three heights becomes three.
void crop_dimensions(int64_t *width, int64_t *height);
error_code image_yuv_to_i420_inplace(image_t *picture);
