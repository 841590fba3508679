#pragma once
// The picture descriptor shared by capture, codecs, conversion and previews.
// It never owns memory: a caller or a pool lays the planes out over its own
// buffer.

#include <cstdint>

#include "base/qzc/debug/error.h"

enum IMAGE_FORMAT : uint32_t {
  IMAGE_FORMAT_BLANK = 0,
  IMAGE_FORMAT_YUYV = 1,
  IMAGE_FORMAT_UYVY = 2,
  IMAGE_FORMAT_I420 = 3,
  IMAGE_FORMAT_NV12 = 4,
  IMAGE_FORMAT_YUV422 = 5,
  IMAGE_FORMAT_YUV444 = 6,
  IMAGE_FORMAT_YUV422I = 7,
  IMAGE_FORMAT_RGB = 8,
  IMAGE_FORMAT_RGBA = 9,
  IMAGE_FORMAT_RGB_565 = 10,
  IMAGE_FORMAT_RGB_PLANAR = 11,
  IMAGE_FORMAT_RGBA_PLANAR = 12,
  IMAGE_FORMAT_ALPHA = 13,
  IMAGE_FORMAT_JPEG = 14,
  IMAGE_FORMAT_PNG = 15,
  IMAGE_FORMAT_I420A = 16,
  IMAGE_FORMAT_BGR = 17,
  IMAGE_FORMAT_BGRA = 18,
  IMAGE_FORMAT_YUV_PACKED = 19,
  IMAGE_FORMAT_YUV_PACKED_FULL_RANGE = 20,
  IMAGE_FORMAT_RGB_555 = 21,
  IMAGE_FORMAT_YV12 = 22,
  IMAGE_FORMAT_RESERVED_23 = 23,
  IMAGE_FORMAT_PIXMAP = 24,
  IMAGE_FORMAT_EXTERNAL_25 = 25,
  IMAGE_FORMAT_EXTERNAL_26 = 26,
  IMAGE_FORMAT_UNKNOWN = 27,
};

enum : int32_t {
  IMAGE_MIN_WIDTH = 8,
  IMAGE_MAX_WIDTH = 4096,
  IMAGE_MIN_HEIGHT = 8,
  IMAGE_MAX_HEIGHT = 2160,
  IMAGE_MAX_PITCH = 16384,
  IMAGE_MAX_RAW_SIZE = 36194304,
};

struct image_t {
  uint32_t format;
  int width, height;
  uint8_t *raw;
  int raw_size;
  int aspect_width, aspect_height;
  int size_bytes;
  int crop_left, crop_right, crop_top, crop_bottom;
  uint8_t *plane[4];
  int pitch[4];
  uint64_t user0, user1, user2;
  uint64_t frame_check_marker;
  uint32_t user3;
  uint64_t timestamp;
};

void image_make_internal(image_t *image, uint32_t format, int width, int height, int align,
                         uint8_t *raw, int raw_size, int n_pitches, const int *pitches);
void image_make_helper(image_t *image, uint32_t format, int width, int height, uint8_t *raw,
                       int raw_size, int n_pitches, const int *pitches);
void image_make_aligned_helper(image_t *image, uint32_t format, int width, int height, int align,
                               uint8_t *raw, int raw_size, int n_pitches, const int *pitches);
int image_expected_size_helper(uint32_t format, int width, int height, int align, int n_pitches,
                               const int *pitches);
int image_num_planes(const image_t *image);
int image_format_num_planes(uint32_t format);

void image_copy_plane(uint8_t *dst, const uint8_t *src, int bytes, int rows, int dst_pitch,
                      int src_pitch);
void image_fill_plane(uint8_t *plane, int bytes, int rows, int pitch, int value);

error_code image_copy(image_t *dst, const image_t *src);
error_code image_copy_alpha(image_t *dst, const image_t *src);
error_code image_clone(image_t *dst, const image_t *src, uint8_t *buffer);
error_code image_fill(image_t *image, ...);
error_code image_blank(image_t *image);
error_code image_offset(image_t *dst, const image_t *src, int x, int y, int width, int height);
int image_sane(const image_t *image, int allow_blank);
error_code image_cache_flush(const image_t *image);
error_code image_cache_invalidate(const image_t *image);
error_code image_diff(image_t *dst, const image_t *a, const image_t *b);

const char *image_format_to_string(uint32_t format);
uint32_t image_format_from_string(const char *name);
const char *image_format_to_enum_name(uint32_t format);

bool image_has_normal_sample_aspect_ratio(const image_t *image);
int image_normalise_sample_aspect_ratio(image_t *dst, const image_t *src, int max_pixels);
bool image_has_normal_frame_crop_offsets(const image_t *image);
error_code image_normalise_frame_crop_offsets(image_t *dst, const image_t *src);

// Scales src into dst's format and size; 2 when the pair is not handled.
error_code image_scale(image_t *dst, const image_t *src);
