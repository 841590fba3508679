// Turning a packed picture upright by the EXIF orientation of its photo.
#include <cstring>
#include <utility>

#include "base/qzc/debug/debug.h"
#include "phone/preview/image_helpers.h"

namespace {

void swap_pixels(uint8_t *a, uint8_t *b, int bpp) {
  for (int i = 0; i < bpp; i++) std::swap(a[i], b[i]);
}

void mirror_rows(image_t *p, int bpp) {
  for (int r = 0; r < p->height; r++) {
    uint8_t *row = p->plane[0] + static_cast<ptrdiff_t>(r) * p->pitch[0];
    // The two indices meet in the middle, so the centre column of an odd width stays where it is.
    for (int c = 0, d = p->width - 1; c < d; c++, d--) swap_pixels(row + c * bpp, row + d * bpp, bpp);
  }
}

void mirror_columns(image_t *p, int bpp) {
  // Covers the pixels of a row and leaves out any padding up to the pitch.
  const int bytes = p->width * bpp;
  for (int r = 0, s = p->height - 1; r < s; r++, s--) {
    uint8_t *a = p->plane[0] + static_cast<ptrdiff_t>(r) * p->pitch[0];
    uint8_t *b = p->plane[0] + static_cast<ptrdiff_t>(s) * p->pitch[0];
    for (int i = 0; i < bytes; i++) std::swap(a[i], b[i]);
  }
}

}  // namespace

error_code image_rotate_by_exif_orientation_inplace(image_t *picture, uint32_t orientation) {
  QZ_INFO(DEBUG_PHONE, "Rotating image according to EXIF orientation %d", static_cast<int>(orientation));
  const int bpp = image_count_components(picture->format);
  // A missing tag (0), the upright 1, unknown values and formats that are not packed leave the
  // picture as it is and count as success.
  if (orientation < 2 || orientation > 8 || bpp == 0) return ERROR_SUCCESS;
  // Orientation 3 takes both mirrorings, which together make a half turn.
  if (orientation == 2 || orientation == 3) mirror_rows(picture, bpp);
  if (orientation == 3 || orientation == 4) mirror_columns(picture, bpp);
  if (orientation < 5) return ERROR_SUCCESS;
  const int W = picture->width, H = picture->height;
  image_t turned;
  error_code err = image_make_packed(&turned, picture->format, H, W);
  // Every failure to make the turned picture is reported as lack of memory, and the original stays
  // untouched.
  if (err != ERROR_SUCCESS) return err == ERROR_OUT_OF_MEMORY ? err : ERROR_OUT_OF_MEMORY;
  for (int r = 0; r < H; r++) {
    const uint8_t *row = picture->plane[0] + static_cast<ptrdiff_t>(r) * picture->pitch[0];
    for (int c = 0; c < W; c++) {
      // Rows and columns trade places. With W = 3 and H = 2, the top left pixel goes to row 0,
      // column 1 for orientation 6 (a clockwise quarter turn) and to row 2, column 0 for 8.
      int nr = c, nc = r;  // 5
      if (orientation == 6) nc = H - 1 - r;
      if (orientation == 7) nr = W - 1 - c, nc = H - 1 - r;
      if (orientation == 8) nr = W - 1 - c;
      memcpy(turned.plane[0] + static_cast<ptrdiff_t>(nr) * turned.pitch[0] + nc * bpp, row + c * bpp,
             static_cast<size_t>(bpp));
    }
  }
  // Frees the old buffer and leaves turned empty, so nothing remains to release.
  image_assign(picture, &turned);
  return ERROR_SUCCESS;
}
