// Window filters: 5x5 Gaussian, 3x3 mean, conservative smoothing, median,
// Sobel.
#include "codecs/video/generic/util/image_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/image/image_kernels.h"

namespace {

// One plane of a destination and source pair. It is built only after image_filter_prepare has
// succeeded, because a blank destination gets its planes and pitches there.
struct plane_view {
  uint8_t *dst;
  int dst_pitch;
  const uint8_t *src;
  int src_pitch;
  int width, height;
  uint8_t *drow(int y) const { return dst + static_cast<ptrdiff_t>(y) * dst_pitch; }
  const uint8_t *srow(int y) const { return src + static_cast<ptrdiff_t>(y) * src_pitch; }
};

plane_view view(image_t *dst, const image_t *src, int plane) {
  const int shift = plane ? 1 : 0;
  return {dst->plane[plane], dst->pitch[plane], src->plane[plane], src->pitch[plane], src->width >> shift,
          src->height >> shift};
}

// Runs the horizontal pass once per source row in each chunk and keeps the 16-bit results in a
// ring of five rows, from which the vertical pass makes each output row. The two outermost rows
// and columns on each side are not written, and a plane under 5 rows or columns is left as it was.
void gauss_plane(const plane_view &p) {
  if (p.height < 5 || p.width < 5) return;
  const image_kernels *k = image_kernels_get();
  // Column chunks bound the five rows of horizontal results kept.
  constexpr int kChunk = 2048;
  uint16_t ring[5][kChunk];
  const int outputs = p.width - 4;
  for (int x0 = 0; x0 < outputs; x0 += kChunk) {
    const int n = std::min(kChunk, outputs - x0);
    // Rows 0 to 3 are primed here, so each step below adds only row y + 2. At y = 3 that is row 5,
    // which lands in slot 0 over row 0, no longer needed.
    for (int r = 0; r < 4; r++) k->gauss5_h_row(ring[r], p.srow(r) + x0, n);
    for (int y = 2; y < p.height - 2; y++) {
      k->gauss5_h_row(ring[(y + 2) % 5], p.srow(y + 2) + x0, n);
      const uint16_t *rows[5] = {ring[(y - 2) % 5], ring[(y - 1) % 5], ring[y % 5], ring[(y + 1) % 5],
                                 ring[(y + 2) % 5]};
      // Output 0 of a chunk is centred two columns right of its first source column, hence the +
      // 2.
      k->gauss5_v_row(p.drow(y) + 2 + x0, rows, n);
    }
  }
}

// Output (r, i) sees source rows r..r+2 and columns i-2..i; columns left of
// the plane read as 127.
template <typename F>
void window3_plane(const plane_view &p, int rows, F fn) {
  for (int r = 0; r < rows; r++) {
    const uint8_t *s[3] = {p.srow(r), p.srow(r + 1), p.srow(r + 2)};
    uint8_t *d = p.drow(r);
    for (int i = 0; i < p.width; i++) {
      int w[9];
      for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
          // b = 2 is column i itself, so the window never passes the right edge and only the left
          // needs padding.
          const int x = i - 2 + b;
          w[3 * a + b] = x < 0 ? 127 : s[a][x];
        }
      d[i] = static_cast<uint8_t>(fn(w));
    }
  }
}

// fn gets the nine samples row by row, with w[4] the centre, and must return 0..255. The two
// pictures must not share samples: the next windows in the row would read d[i] again.
template <typename F>
error_code window3(image_t *dst, const image_t *src, F fn) {
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  if (src->height >= 3) window3_plane(view(dst, src, 0), src->height - 2, fn);
  // Height 6 is the first with three chroma rows, which give 6 / 2 - 2 = 1 output row.
  if (src->height > 5)
    for (int c = 1; c < 3; c++) window3_plane(view(dst, src, c), src->height / 2 - 2, fn);
  return ERROR_SUCCESS;
}

}  // namespace

error_code image_filter_prepare(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_I420 || src->width < 1 || src->height < 1) return ERROR_INVALID_ARGUMENT;
  if (dst->format == IMAGE_FORMAT_BLANK) {
    const int pitches[2] = {src->width, src->width / 2};
    const int size = image_expected_size_helper(IMAGE_FORMAT_I420, src->width, src->height, 4, 2, pitches);
    // Checked before the destination is touched, so a refused one stays blank.
    if (!dst->raw || size <= 0 || size > dst->raw_size) return ERROR_INVALID_ARGUMENT;
    image_make_helper(dst, IMAGE_FORMAT_I420, src->width, src->height, dst->raw, dst->raw_size, 2, pitches);
    return ERROR_SUCCESS;
  }
  if (dst->format != IMAGE_FORMAT_I420 || dst->width != src->width || dst->height != src->height)
    return ERROR_INVALID_ARGUMENT;
  return ERROR_SUCCESS;
}

error_code image_filter_gauss5x5(image_t *dst, const image_t *src) {
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  for (int c = 0; c < 3; c++) gauss_plane(view(dst, src, c));
  return ERROR_SUCCESS;
}

error_code image_filter_mean3x3(image_t *dst, const image_t *src) {
  return window3(dst, src, [](const int *w) {
    int sum = 0;
    for (int i = 0; i < 9; i++) sum += w[i];
    // 7282 is 65536 / 9 rounded up, and 32768 rounds to nearest: nine samples of 255 sum to 2295
    // and give 255, so the result fits a byte.
    return (sum * 7282 + 32768) >> 16;
  });
}

error_code image_filter_conservative_smooth(image_t *dst, const image_t *src) {
  return window3(dst, src, [](const int *w) {
    // The centre is left out of lo and hi; otherwise it would always lie between them and nothing
    // would change.
    int lo = 255, hi = 0;
    for (int i = 0; i < 9; i++)
      if (i != 4) {
        lo = std::min(lo, w[i]);
        hi = std::max(hi, w[i]);
      }
    return std::clamp(w[4], lo, hi);
  });
}

error_code image_filter_median3x3(image_t *dst, const image_t *src) {
  return window3(dst, src, [](const int *w) {
    int v[9];
    memcpy(v, w, sizeof v);
    // Puts the fifth smallest of nine at index 4 without a full sort. It reorders its input, hence
    // the copy.
    std::nth_element(v, v + 4, v + 9);
    return v[4];
  });
}

// Writes |gx| + |gy| for luma, zero on the one-sample border where the window does not fit, and
// constant 128 chroma, which makes the result a grey picture.
error_code image_filter_sobel(image_t *dst, const image_t *src) {
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  const plane_view p = view(dst, src, 0);
  for (int y = 0; y < p.height; y++) {
    uint8_t *d = p.drow(y);
    if (y == 0 || y == p.height - 1) {
      memset(d, 0, static_cast<size_t>(p.width));
      continue;
    }
    const uint8_t *t = p.srow(y - 1), *m = p.srow(y), *b = p.srow(y + 1);
    d[0] = 0;
    for (int x = 1; x < p.width - 1; x++) {
      const int gx = (t[x - 1] + 2 * m[x - 1] + b[x - 1]) - (t[x + 1] + 2 * m[x + 1] + b[x + 1]);
      const int gy = (t[x - 1] + 2 * t[x] + t[x + 1]) - (b[x - 1] + 2 * b[x] + b[x + 1]);
      // Above 255 only the low byte is kept.
      d[x] = static_cast<uint8_t>(std::abs(gx) + std::abs(gy));
    }
    d[p.width - 1] = 0;
  }
  for (int c = 1; c < 3; c++) image_fill_plane(dst->plane[c], src->width / 2, src->height / 2, dst->pitch[c], 128);
  return ERROR_SUCCESS;
}
