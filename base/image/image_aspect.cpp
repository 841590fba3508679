// Square-sample and uncropped forms of decoded pictures.

#include <cmath>

#include "base/image/image.h"
#include "base/qzc/debug/debug.h"

// Tests whether a picture's samples are square, makes an I420 copy stretched to square samples,
// and does the same pair of jobs for the four crop offsets. The aspect fields hold the size
// multiplied by the sample ratio, so dividing each by its own dimension gives the two ratio terms,
// and equal terms mean square samples. Neither normalise function calls its test, so a caller that
// wants to skip needless work asks first.
bool image_has_normal_sample_aspect_ratio(const image_t *image) {
  // Without a size there is nothing to stretch.
  if (image->width <= 0 || image->height <= 0) return true;
  return image->aspect_width / image->width == image->aspect_height / image->height;
}

// Returns 0 with dst made and filled, else 1. Failures found before image_make_internal leave dst
// untouched.
int image_normalise_sample_aspect_ratio(image_t *dst, const image_t *src, int max_pixels) {
  if (src->width <= 0 || src->height <= 0) return 1;
  const int aw = src->aspect_width, ah = src->aspect_height;
  const int ax = aw / src->width, ay = ah / src->height;
  // A zero ratio (a peer's zero aspect term) cannot be divided by: the
  // picture is shown as it is.
  if (ax == 0 || ay == 0) return 1;
  int width = 0, height = 0;
  // The side with the larger term is stretched if the division is exact: 352x288 with aspect
  // 4224x3168 has terms 12 and 11, and 4224 / 11 gives 384x288.
  if (ax >= ay && aw % ay == 0) {
    width = aw / ay;
    height = src->height;
  } else if (ay >= ax && ah % ax == 0) {
    width = src->width;
    height = ah / ax;
  } else {
    int w, h;
    if (ax > ay) {
      h = src->height;
      w = static_cast<int>(static_cast<float>(src->height) * static_cast<float>(aw) /
                               static_cast<float>(ah) + 0.5f);
    } else {
      w = src->width;
      h = static_cast<int>(static_cast<float>(ah) * static_cast<float>(src->width) /
                               static_cast<float>(aw) + 0.5f);
    }
    const double target = static_cast<double>(aw) / ah;
    double best = HUGE_VAL;
    // Tries ever wider sizes within max_pixels and keeps the closest shape; on a tie the smaller
    // stays. For 100x100 with aspect 400x300 it starts at 133x100 and reaches an exact 136x102 if
    // 13872 pixels are allowed. The 64-bit product cannot overflow.
    while (static_cast<int64_t>(w) * h <= max_pixels) {
      double error = std::fabs(target - static_cast<double>(w) / h);
      if (error < best) {
        best = error;
        width = w;
        height = h;
        QZ_TRACE(DEBUG_BASE, "New best fit image %dx%d, diff %e", w, h, error);
      }
      w++;
      h = static_cast<int>(static_cast<float>(ah) * static_cast<float>(w) /
                               static_cast<float>(aw) + 0.5f);
    }
    if (width == 0) {
      QZ_WARN(DEBUG_BASE,
              "Destination of sample aspect ratio normalisation too small(max pixels=%i, src "
              "frame size=%ix%i)",
              max_pixels, src->width, src->height);
      return 1;
    }
  }
  if (src->format != IMAGE_FORMAT_I420) {
    QZ_WARN(DEBUG_BASE, "TODO: scale non I420 image format (%d)", static_cast<int>(src->format));
    return 1;
  }
  const int pitches[2] = {width, width / 2};
  image_make_internal(dst, IMAGE_FORMAT_I420, width, height, 4, nullptr, 0, 2, pitches);
  if (image_scale(dst, src) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_BASE, "Failed to scale image.");
    return 1;
  }
  return 0;
}

bool image_has_normal_frame_crop_offsets(const image_t *image) {
  return image->crop_left == 0 && image->crop_right == 0 && image->crop_top == 0 &&
         image->crop_bottom == 0;
}

// A 1920x1088 picture with crop_bottom 8 asks image_offset for 1920x1080 at 0,0. The aspect fields
// are carried over as they stand, not reduced by the crop.
error_code image_normalise_frame_crop_offsets(image_t *dst, const image_t *src) {
  error_code rc = image_offset(dst, src, src->crop_left, src->crop_top,
                               src->width - src->crop_left - src->crop_right,
                               src->height - src->crop_top - src->crop_bottom);
  if (rc != ERROR_SUCCESS) return rc;
  dst->aspect_width = src->aspect_width;
  dst->aspect_height = src->aspect_height;
  return ERROR_SUCCESS;
}
