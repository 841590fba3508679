#pragma once
// Pictures that own their buffer, for the preview and avatar code: making,
// freeing and moving them, converting between packed YUV and I420, turning
// them upright by an EXIF orientation and padding them with mirrored edges.
// Every function leaves its output empty (no buffer) when it fails.

#include <cstdint>

#include "base/image/image.h"
#include "base/qzc/debug/error.h"

inline int round_up_16(int value) { return (value + 15) & ~15; }

// Bytes a pixel of a packed format: 3 for RGB and packed YUV, 1 for grey, else 0.
int image_count_components(uint32_t format);

// A zeroed I420 picture, pitches rounded up to 16, planes 16-byte aligned; 4
// without memory, 2 for a size that is not positive.
error_code image_make_i420(image_t *out, int width, int height);
// A packed full-range YUV picture, pitch three times the width.
error_code image_make_yuv(image_t *out, int width, int height);
// A zeroed packed picture (RGB, packed YUV or grey), pitch components times width.
error_code image_make_packed(image_t *out, uint32_t format, int width, int height);

void image_reset(image_t *picture);
// Frees the target's buffer, moves the source's record into it, clears the source.
void image_assign(image_t *target, image_t *source);

error_code image_convert_to_yuv(image_t *out, const image_t *picture);
error_code image_convert_yuv_to_i420(image_t *out, const image_t *picture);

error_code image_rotate_by_exif_orientation_inplace(image_t *picture, uint32_t orientation);

error_code image_yuv_pad(image_t *out, const image_t *picture, int border);
error_code image_i420_pad(image_t *out, const image_t *picture, int border);
// Fills the edges of a plane around the w by h block at (left, top) by
// mirroring that block, rows first, then the columns of the whole plane.
void mirror_edges_planar(uint8_t *plane, int pitch, int bytes_per_pixel, int left, int top, int width, int height,
                         int full_width, int full_height);
