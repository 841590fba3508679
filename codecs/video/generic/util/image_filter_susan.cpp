// SUSAN noise smoothing with the 3x3 mask: each sample becomes the mean of
// its neighbours weighted by brightness similarity to it, or the median of
// its eight neighbours when none is similar. Edges repeat the border
// samples, as the published code's one-sample mirror does.
#include <cmath>
#include <cstddef>
#include <mutex>

#include "codecs/video/generic/util/image_filter.h"

namespace {

// Similarity 100 * exp(-(d / t)^2) for differences -256..256.
uint8_t brightness_storage[516];
const uint8_t *brightness = brightness_storage + 258;
std::once_flag brightness_once;

void build_brightness(int threshold) {
  for (int k = -256; k <= 256; k++) {
    float t = static_cast<float>(k) / static_cast<float>(threshold);
    t = t * t;
    brightness_storage[258 + k] = static_cast<uint8_t>(100.0f * std::exp(-t));
  }
}

int median8(const int *p_in) {
  int p[8];
  for (int i = 0; i < 8; i++) p[i] = p_in[i];
  for (int k = 0; k < 7; k++)
    for (int l = 0; l < 7 - k; l++)
      if (p[l] > p[l + 1]) {
        const int t = p[l];
        p[l] = p[l + 1];
        p[l + 1] = t;
      }
  return (p[3] + p[4]) / 2;
}

void susan_plane(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int width, int height) {
  if (width < 3 || height < 3) {
    // Too small for the mask: left as it is.
    image_copy_plane(dst, src, width, height, dst_pitch, src_pitch);
    return;
  }
  auto at = [&](int y, int x) {
    y = y < 0 ? 0 : y >= height ? height - 1 : y;
    x = x < 0 ? 0 : x >= width ? width - 1 : x;
    return static_cast<int>(src[static_cast<ptrdiff_t>(y) * src_pitch + x]);
  };
  for (int i = 0; i < height; i++) {
    uint8_t *d = dst + static_cast<ptrdiff_t>(i) * dst_pitch;
    for (int j = 0; j < width; j++) {
      const int centre = at(i, j);
      int area = 0, total = 0, ring[8], n = 0;
      for (int a = -1; a <= 1; a++)
        for (int b = -1; b <= 1; b++) {
          const int v = at(i + a, j + b);
          const int w = brightness[centre - v];
          area += w;
          total += w * v;
          if (a || b) ring[n++] = v;
        }
      area -= 100;
      d[j] = static_cast<uint8_t>(area == 0 ? median8(ring) : ((total - centre * 100) + area / 2) / area);
    }
  }
}

}  // namespace

error_code image_filter_susan(image_t *dst, const image_t *src) {
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  std::call_once(brightness_once, [] { build_brightness(opt_susan_brightness_threshold); });
  for (int c = 0; c < 3; c++) {
    const int shift = c ? 1 : 0;
    susan_plane(dst->plane[c], dst->pitch[c], src->plane[c], src->pitch[c], src->width >> shift,
                src->height >> shift);
  }
  return ERROR_SUCCESS;
}
