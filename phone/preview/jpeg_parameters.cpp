// Which rows and columns of a JPEG to decode, at which DCT scale, and how
// much to average after it, for a crop chosen in the upright picture.
#include <algorithm>
#include <cstdio>

#include "base/qzc/debug/debug.h"
#include "phone/preview/jpeg_decode.h"

namespace {

// Turns a picture's size, orientation, crop and reduction into the numbers a decode works from.
// The crop is first placed as a rectangle in the file's own rows and columns, then divided by a
// DCT denominator, and the reduction still missing becomes a block size for averaging. Offsets,
// scanlines and output sizes therefore follow the file's axes, while the display sizes are the
// crop's upright size before any reduction. The denominators must stay ascending, because the fit
// search takes the first that is enough.
const int32_t scale_denominators[] = {1, 2, 4, 8};

// A rectangle in the JPEG's own rows and columns.
struct area {
  int64_t x, y, w, h;
};

// The upright rectangle of a type-3 crop, checked in 64 bits so that no
// sum of 32-bit fields can wrap past the picture.
error_code rect_in_file(uint32_t width, uint32_t height, uint32_t orientation, const jpeg_crop *crop,
                        int64_t display_width, int64_t display_height, area *out) {
  const int64_t x = crop->x, y = crop->y, w = crop->w, h = crop->h;
  // A rectangle that starts in the last column or row is refused, even one pixel by one.
  if (w < 1 || h < 1 || x >= display_width - 1 || y >= display_height - 1 || x + w > display_width ||
      y + h > display_height) {
    char text[160];
    jpeg_summarise_crop(text, sizeof text, crop);
    QZ_INFO(DEBUG_PHONE, "JPEG crop parameters out of bounds. display_width=%d display_height=%d exif=%d %s",
            static_cast<int>(display_width), static_cast<int>(display_height), static_cast<int>(orientation), text);
    return ERROR_INVALID_ARGUMENT;
  }
  const int64_t W = width, H = height;
  area a{x, y, w, h};
  // A mirrored axis counts from the far edge, so its offset becomes side minus offset minus
  // length. In a 100 by 80 file with orientation 6, upright x=10, y=5, w=30, h=20 gives x=5 and
  // y=80-10-30=40.
  switch (orientation) {
    case 2: a.x = W - x - w; break;
    case 3: a.x = W - x - w; a.y = H - y - h; break;
    case 4: a.y = H - y - h; break;
    case 5: a.x = y; a.y = x; break;
    case 6: a.x = y; a.y = H - x - w; break;
    case 7: a.x = W - y - h; a.y = H - x - w; break;
    case 8: a.x = W - y - h; a.y = x; break;
    default: break;
  }
  if (jpeg_exif_flips_dimensions(orientation)) std::swap(a.w, a.h);
  *out = a;
  return ERROR_SUCCESS;
}

}  // namespace

bool jpeg_exif_flips_dimensions(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// A null crop or an unknown type takes the whole picture, and an unknown mode reduces nothing. On
// failure *out is left as it was.
error_code jpeg_generate_parse_parameters(uint32_t width, uint32_t height, uint32_t orientation, uint32_t mode,
                                          uint32_t size, jpeg_parse_parameters *out, const jpeg_crop *crop) {
  const bool flips = jpeg_exif_flips_dimensions(orientation);
  const int64_t W = width, H = height;
  const int64_t display_width = flips ? H : W, display_height = flips ? W : H;
  // Both reductions divide by the size further down.
  if ((mode == JPEG_REDUCE_FIT || mode == JPEG_REDUCE_FILL) && size == 0) return ERROR_INVALID_ARGUMENT;
  area a{0, 0, W, H};
  const uint32_t type = crop ? crop->type : JPEG_CROP_NONE;
  if (type == JPEG_CROP_RECT) {
    error_code err = rect_in_file(width, height, orientation, crop, display_width, display_height, &a);
    if (err != ERROR_SUCCESS) return err;
  } else if (type == JPEG_CROP_UPRIGHT) {
    int64_t cw, ch;  // upright
    if (display_height > display_width) {
      cw = ch = display_width;
    } else {
      ch = display_height;
      cw = std::min(3 * display_height, display_width);
    }
    if (flips) std::swap(cw, ch);
    // A centred crop needs no mapping by orientation, only its sides swapped: a 100 by 300
    // portrait skips 100 rows.
    a = {(W - cw) / 2, (H - ch) / 2, cw, ch};
  } else if (type == JPEG_CROP_SQUARE) {
    const int64_t side = std::min(W, H);
    a = {(W - side) / 2, (H - side) / 2, side, side};
  }
  jpeg_parse_parameters p{};
  p.scale_denominator = 1;
  p.post_idct_scale = 1;
  // Taken before the area is divided below.
  p.display_width = static_cast<int32_t>(flips ? a.h : a.w);
  p.display_height = static_cast<int32_t>(flips ? a.w : a.h);
  int64_t denominator = 1;
  const int64_t shorter = std::min(a.w, a.h), longer = std::max(a.w, a.h), n = size;
  if (mode == JPEG_REDUCE_FILL && n < shorter) {
    // The strict comparisons keep the scaled side above the size: for 2400 to 300, 300 < 300 fails
    // at 8, so 4 is taken and averaging by 2 does the rest.
    if (n < shorter / 8) denominator = 8;
    else if (n < shorter / 4) denominator = 4;
    else if (n < shorter / 2) denominator = 2;
  } else if (mode == JPEG_REDUCE_FIT && n < longer) {
    // Stays 8 when even an eighth is too long.
    denominator = 8;
    for (int32_t d : scale_denominators) {
      if (longer / d <= n) {
        denominator = d;
        break;
      }
    }
  }
  a = {a.x / denominator, a.y / denominator, a.w / denominator, a.h / denominator};
  int64_t post = 1;
  if (mode == JPEG_REDUCE_FILL && n < shorter) {
    const int64_t side = std::min(a.w, a.h);
    // Rounded down, so the shorter side does not fall below the size.
    if (side >= 2 * n) post = side / n;
  } else if (mode == JPEG_REDUCE_FIT && n < longer) {
    const int64_t side = std::max(a.w, a.h);
    // Rounded up, so the longer side does not exceed the size: 500 to 128 gives 627/128 = 4 and
    // 125 columns, where 3 would leave 166.
    if (side > n) post = (side + n - 1) / n;
  }
  p.scale_denominator = static_cast<int32_t>(denominator);
  p.post_idct_scale = static_cast<int32_t>(post);
  p.skip_scanlines = static_cast<int32_t>(a.y);
  p.skip_samples_left = static_cast<int32_t>(a.x);
  p.scanlines = static_cast<int32_t>(a.h);
  p.samples_per_scanline = static_cast<int32_t>(a.w);
  p.output_width = static_cast<int32_t>(a.w / post);
  // An incomplete last block is dropped: 375 rows by 4 give 93.
  p.output_height = static_cast<int32_t>(a.h / post);
  *out = p;
  return ERROR_SUCCESS;
}

void jpeg_summarise_parse_parameters(char *out, size_t size, const jpeg_parse_parameters *p) {
  snprintf(out, size,
           "jpeg_parse_parameters(skip_scanlines=%d, skip_samples_left=%d, scale_denominator=%d, "
           "post_idct_scale=%d, scanlines=%d, samples_per_scanline=%d, output_width=%d, output_height=%d)",
           p->skip_scanlines, p->skip_samples_left, p->scale_denominator, p->post_idct_scale, p->scanlines,
           p->samples_per_scanline, p->output_width, p->output_height);
}

void jpeg_summarise_crop(char *out, size_t size, const jpeg_crop *crop) {
  if (crop && crop->type == JPEG_CROP_RECT) {
    snprintf(out, size, "jpeg_crop(type=%d, x=%u, y=%u, w=%u, h=%u)", static_cast<int>(crop->type), crop->x,
             crop->y, crop->w, crop->h);
  } else {
    // The other types ignore the rectangle's fields, so they are left out; a null crop reads as
    // type 0.
    snprintf(out, size, "jpeg_crop(type=%d)", crop ? static_cast<int>(crop->type) : 0);
  }
}
