// A photo decoded for a preview or an avatar: cropped and reduced, packed
// full-range YUV, upright.
#include "phone/preview/preview_decode.h"

#include "phone/preview/image_helpers.h"

// On success the caller owns *out and releases it with image_reset. On failure *out stays empty,
// because the work happens in a local picture that is assigned only at the end.
error_code preview_decode_upright(const char *path, uint32_t mode, uint32_t size, const jpeg_crop &crop, image_t *out,
                                  jpeg_info *info) {
  *out = image_t{};
  image_t decoded;
  error_code err = image_from_jpeg(path, mode, size, info, &decoded, &crop);
  if (err != ERROR_SUCCESS) return err;
  if (decoded.format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE) {
    image_t yuv;
    err = image_convert_to_yuv(&yuv, &decoded);
    image_reset(&decoded);
    if (err != ERROR_SUCCESS) return err;
    image_assign(&decoded, &yuv);
  }
  // The orientation is known only once the decode above has filled *info.
  err = image_rotate_by_exif_orientation_inplace(&decoded, info->exif_orientation);
  if (err != ERROR_SUCCESS) {
    image_reset(&decoded);
    return err;
  }
  *out = decoded;
  return ERROR_SUCCESS;
}
