// Writing packed YUV pictures as JPEG files: the mid-resolution preview of a
// photo, the two avatar sizes and the expanded small preview end here.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "base/image/image_convert.h"
#include "base/qzc/debug/debug.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/preview.h"
#include "phone/preview/preview_decode.h"

namespace {

struct jpeg_write {
  jpeg_error_mgr err;  // first: the library's error callbacks get its address
  jmp_buf jump;
  jpeg_compress_struct cinfo;
};

// The library requires that this function does not return. It jumps back into compress, whose
// setjmp must still be active, so the library may only be called from there.
void write_error_exit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  QZ_WARN(DEBUG_PHONE, "Fatal error");
  QZ_WARN(DEBUG_PHONE, "%s", text);
  longjmp(reinterpret_cast<jpeg_write *>(cinfo->err)->jump, 1);
}

// Compresses into an open file; false after a library error. The state
// lives in *w so that nothing here is lost across the jump.
bool compress(jpeg_write *w, const image_t *picture, FILE *file) {
  // The error manager goes in before jpeg_create_compress, which can already report an error
  // through it, and setjmp comes before the first call that may jump.
  w->cinfo.err = jpeg_std_error(&w->err);
  w->err.error_exit = write_error_exit;
  if (setjmp(w->jump)) {
    QZ_WARN(DEBUG_PHONE, "Error return via setjmp");
    jpeg_destroy_compress(&w->cinfo);
    return false;
  }
  jpeg_create_compress(&w->cinfo);
  jpeg_stdio_dest(&w->cinfo, file);
  w->cinfo.image_width = static_cast<JDIMENSION>(picture->width);
  w->cinfo.image_height = static_cast<JDIMENSION>(picture->height);
  // Each pixel is three bytes that are already YCbCr, so the library converts no colours. The
  // input colour space has to be set before jpeg_set_defaults, which chooses the file's colour
  // space from it.
  w->cinfo.input_components = 3;
  w->cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&w->cinfo);
  // Huffman tables fitted to this picture cost an extra pass but make the file smaller without
  // changing a pixel.
  w->cinfo.optimize_coding = TRUE;
  QZ_INFO(DEBUG_PHONE, "Output will be %d x %d, colour space %d components %d", picture->width, picture->height,
          static_cast<int>(w->cinfo.in_color_space), w->cinfo.input_components);
  jpeg_start_compress(&w->cinfo, TRUE);
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop. Rows are found by
    // the pitch, which need not equal three times the width.
    JSAMPROW row = picture->plane[0] + static_cast<ptrdiff_t>(w->cinfo.next_scanline) * picture->pitch[0];
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  jpeg_destroy_compress(&w->cinfo);
  return true;
}

// Scales a packed YUV picture through I420 to width by height, in place.
error_code scale_yuv(image_t *picture, int width, int height) {
  // The scaling is done on I420, hence a conversion on either side of it. If a later step fails,
  // *picture is left as I420, so the caller may only reset it then.
  error_code err = image_yuv_to_i420_inplace(picture);
  if (err != ERROR_SUCCESS) return err;
  image_t scaled;
  err = image_make_i420(&scaled, width, height);
  if (err != ERROR_SUCCESS) return err;
  err = image_scale(&scaled, picture);
  image_t yuv{};
  if (err == ERROR_SUCCESS) err = image_convert_to_yuv(&yuv, &scaled);
  image_reset(&scaled);
  if (err == ERROR_SUCCESS) image_assign(picture, &yuv);
  return err;
}

// The crop is expected to be square: scaling goes to side by side whatever the shape.
// JPEG_REDUCE_FILL is asked for here, where the previews use JPEG_REDUCE_FIT.
error_code make_avatar(const char *path, const jpeg_crop &crop, int side, bool always_scale, const char *target) {
  image_t picture;
  jpeg_info info{};
  error_code err = preview_decode_upright(path, JPEG_REDUCE_FILL, static_cast<uint32_t>(side), crop, &picture, &info);
  if (err != ERROR_SUCCESS) return err;
  // Without always_scale a small crop keeps its size: for a side of 2048, a crop of 1000 is
  // written as 1000 by 1000 and skips the trip through I420.
  if (always_scale || picture.width > side || picture.height > side) err = scale_yuv(&picture, side, side);
  if (err == ERROR_SUCCESS) err = write_image_t_to_disk(&picture, target);
  image_reset(&picture);
  return err;
}

}  // namespace

error_code write_image_t_to_disk(const image_t *picture, const char *target_path) {
  // Checked before the file is opened, so a refused picture does not truncate a file already at
  // the target.
  if (picture->format != IMAGE_FORMAT_YUV_PACKED_FULL_RANGE || picture->width < 1 || picture->height < 1) {
    QZ_WARN(DEBUG_PHONE, "Invalid image format (internal error)");
    return ERROR_UNKNOWN;
  }
  FILE *file = fopen(target_path, "wbe");
  if (!file) {
    QZ_WARN(DEBUG_PHONE, "Unable to open \"%s\" for writing", target_path);
    return ERROR_IO;
  }
  QZ_INFO(DEBUG_PHONE, "Compressing image...");
  jpeg_write w;
  const bool written = compress(&w, picture, file);
  // Closing writes out what stdio still holds, so a full disk may show only here. This error takes
  // precedence over a failed compression, and the file is closed in both cases.
  if (fclose(file) != 0) {
    const int code = errno;
    QZ_WARN(DEBUG_PHONE, "Failed to close file: %d (%s)", code, strerror(code));
    return ERROR_IO;
  }
  return written ? ERROR_SUCCESS : ERROR_UNKNOWN;
}

// 1200 by 2000 becomes 1200 by 1200, 4000 by 1000 becomes 3000 by 1000, and 4000 by 3000 stays as
// it is. At most one side changes.
void crop_dimensions(int64_t *width, int64_t *height) {
  if (*height > *width)
    *height = *width;
  else if (*width > 3 * *height)
    *width = 3 * *height;
}

error_code image_yuv_to_i420_inplace(image_t *picture) {
  // A side of 1 would be rounded down to 0 below.
  if (picture->width < 2 || picture->height < 2) {
    QZ_INFO(DEBUG_TEST, "Invalid src image dimensions for i420 conversion: %dx%d", picture->width, picture->height);
    return ERROR_INVALID_ARGUMENT;
  }
  // The conversion pairs rows and columns: an odd last column or row is left out.
  image_t view;
  // 101 by 101 is converted as 100 by 100. Until image_assign at the end *picture is untouched, so
  // a failure leaves it in its packed form.
  error_code err = image_offset(&view, picture, 0, 0, picture->width & ~1, picture->height & ~1);
  if (err != ERROR_SUCCESS) return ERROR_UNKNOWN;
  image_t i420;
  err = image_make_i420(&i420, view.width, view.height);
  if (err != ERROR_SUCCESS) return err;
  if (image_yuv_packed_to_i420(&i420, &view) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PHONE, "image_yuv_packed_to_i420() failed");
    image_reset(&i420);
    return ERROR_UNKNOWN;
  }
  image_assign(picture, &i420);
  return ERROR_SUCCESS;
}

// The side of 512 is a limit and not an exact size: 4000 by 3000 becomes 500 by 375, and no
// scaling follows the decode.
error_code shrink_jpeg(const char *jpeg_path, const char *target_path) {
  QZ_INFO(DEBUG_PHONE, "Trying to shrink full-size JPEG to mid-res preview");
  image_t picture;
  jpeg_info info{};
  error_code err = preview_decode_upright(jpeg_path, JPEG_REDUCE_FIT, PREVIEW_MID_RES_SIDE,
                                          {JPEG_CROP_UPRIGHT, 0, 0, 0, 0}, &picture, &info);
  if (err != ERROR_SUCCESS) return err;
  err = write_image_t_to_disk(&picture, target_path);
  image_reset(&picture);
  return err;
}

// The result is 300 by 300 even for a smaller crop, which is enlarged.
error_code generate_avatar_low_res(const char *jpeg_path, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                   const char *target_path) {
  return make_avatar(jpeg_path, {JPEG_CROP_RECT, x, y, w, h}, AVATAR_LOW_RES_SIDE, true, target_path);
}

error_code generate_avatar_high_res(const char *jpeg_path, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                    const char *target_path) {
  return make_avatar(jpeg_path, {JPEG_CROP_RECT, x, y, w, h}, AVATAR_HIGH_RES_SIDE, false, target_path);
}
