// Filters with process-wide working memory: gamma (through planar RGB) and
// the temporal median. One caller at a time; the two share the forward and
// reverse blocks.
#include <cmath>
#include <cstddef>
#include <mutex>

#include "base/cmdline/cmdline.h"
#include "base/image/image_convert.h"
#include "base/qzc/os/initdata.h"
#include "codecs/video/generic/util/image_filter.h"

bool opt_gamma_luma_only = false;
float opt_gamma_value = 2.2f;
int32_t opt_susan_brightness_threshold = 20;

namespace {

// A threshold of 0 would divide by zero in the brightness table.
cmdline_int_storage susan_threshold_storage = {1, 256, &opt_susan_brightness_threshold};

constexpr int kPlaneBytes = IMAGE_FILTER_MAX_WIDTH * IMAGE_FILTER_MAX_HEIGHT;
// Three full-size planes, 6266880 bytes, as planar RGB needs; I420 takes half of that.
constexpr int kBlockBytes = 3 * kPlaneBytes;

alignas(64) uint8_t forward_block[kBlockBytes];
alignas(64) uint8_t reverse_block[kBlockBytes];
alignas(64) uint8_t both_block[kBlockBytes];

// Filled once, by the first gamma call that passes its checks; a later change of opt_gamma_value
// does not reach them.
uint8_t forward_table[256], backward_table[256];
std::once_flag tables_once;

bool fits(const image_t *src) {
  return src->width <= IMAGE_FILTER_MAX_WIDTH && src->height <= IMAGE_FILTER_MAX_HEIGHT;
}

// An I420 picture of the source's size over a block, pitches 1920 and 960.
void i420_over(image_t *im, uint8_t *block, const image_t *src) {
  const int pitches[2] = {IMAGE_FILTER_MAX_WIDTH, IMAGE_FILTER_MAX_WIDTH / 2};
  *im = image_t{};
  image_make_helper(im, IMAGE_FORMAT_I420, src->width, src->height, block, kBlockBytes, 2, pitches);
}

// Maps the picture through a table, either on luma alone or on red, green and blue by way of
// planar RGB in block. The size is checked before the destination is prepared, so a picture that
// is too large leaves a blank destination as it was.
error_code gamma_through(image_t *dst, const image_t *src, uint8_t *block, const uint8_t *table) {
  if (src->format != IMAGE_FORMAT_I420 || !fits(src)) return ERROR_INVALID_ARGUMENT;
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  std::call_once(tables_once, [] { image_filter_gamma_tables(opt_gamma_value, forward_table, backward_table); });
  if (opt_gamma_luma_only) {
    // The copy brings chroma over unchanged; luma is then mapped in place, and block is not used.
    e = image_copy(dst, src);
    if (e != ERROR_SUCCESS) return e;
    for (int y = 0; y < dst->height; y++) {
      uint8_t *row = dst->plane[0] + static_cast<ptrdiff_t>(y) * dst->pitch[0];
      for (int x = 0; x < dst->width; x++) row[x] = table[row[x]];
    }
    return ERROR_SUCCESS;
  }
  image_t rgb{};
  const int pitch = IMAGE_FILTER_MAX_WIDTH;
  image_make_helper(&rgb, IMAGE_FORMAT_RGB_PLANAR, src->width, src->height, block, kBlockBytes, 1, &pitch);
  e = image_i420_to_rgb_planar(&rgb, src);
  if (e != ERROR_SUCCESS) return e;
  for (int c = 0; c < 3; c++)
    for (int y = 0; y < src->height; y++) {
      uint8_t *row = rgb.plane[c] + static_cast<ptrdiff_t>(y) * rgb.pitch[c];
      for (int x = 0; x < src->width; x++) row[x] = table[row[x]];
    }
  return image_rgb_planar_to_i420(dst, &rgb);
}

// The temporal median's history: two pictures and which is newest.
struct history {
  // slot[0] lies over forward_block and slot[1] over reverse_block. A gamma call through RGB
  // between two pictures of a stream writes over them, so the two must not be mixed.
  image_t slot[2];
  // -1 means not filled yet; both must be set before a median is taken.
  int newest = -1, older = -1;
} median_history;

}  // namespace

// The default texts repeat the initial values of the variables above and have to change with them.
// The threshold is registered through its storage, which carries the limits 1 and 256.
QZ_INITDATA(image_filter_register_options) {
  cmdline_option_register("gamma_luma_only", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          &opt_gamma_luma_only,
                          "Gamma correction of video pictures: on their brightness only (yes), or on their red, green "
                          "and blue (no).",
                          "false");
  cmdline_option_register("gamma_value", cmdline_float_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_gamma_value,
                          "Gamma value of the video pictures' gamma correction.", "2.2");
  cmdline_option_register("susan_brightness_threshold", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &susan_threshold_storage, "Noise smoothing of video pictures: neighbouring points closer in "
                                                    "brightness than this are smoothed; lower smooths less.",
                          "20");
}

// Both tables round down: with gamma 2.2, 128 becomes 186 forward (from 186.4) and 55 backward
// (from 55.98).
void image_filter_gamma_tables(double gamma, uint8_t forward[256], uint8_t backward[256]) {
  // The small bias keeps exact products (gamma 1.0) from flooring one low.
  constexpr double kBias = 1e-9;
  for (int i = 0; i < 256; i++) {
    const double x = i / 255.0;
    double f, b;
    if (gamma == 709.0) {
      // Linear below 0.018: 4 / 255 = 0.0157 gives 4.5 * 4 = 18. The backward table here is a
      // plain 2.2 power, not the exact inverse of this curve.
      f = x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
      b = std::pow(x, 2.2);
    } else {
      f = std::pow(x, 1.0 / gamma);
      b = std::pow(x, gamma);
    }
    forward[i] = static_cast<uint8_t>(std::floor(255.0 * f + kBias));
    backward[i] = static_cast<uint8_t>(std::floor(255.0 * b + kBias));
  }
}

error_code image_filter_gamma(image_t *dst, const image_t *src) {
  return gamma_through(dst, src, forward_block, forward_table);
}

error_code image_filter_gamma_reverse(image_t *dst, const image_t *src) {
  return gamma_through(dst, src, reverse_block, backward_table);
}

// Reverse first, then forward: with gamma 2.2 on luma, 128 goes to 55 and comes back as 126,
// through rounding down. The middle picture needs a third block, because each step may use its own
// block for RGB.
error_code image_filter_gamma_both(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_I420 || !fits(src)) return ERROR_INVALID_ARGUMENT;
  image_t middle;
  i420_over(&middle, both_block, src);
  error_code e = image_filter_gamma_reverse(&middle, src);
  return e != ERROR_SUCCESS ? e : image_filter_gamma(dst, &middle);
}

void image_filter_median_temporal_reset() { median_history.newest = median_history.older = -1; }

// Takes the median of each luma sample over this picture and the two before it. Destination chroma
// is not written, and neither is luma for the first two pictures after a reset, though the call
// succeeds.
error_code image_filter_median_temporal(image_t *dst, const image_t *src) {
  if (src->format != IMAGE_FORMAT_I420 || !fits(src)) return ERROR_INVALID_ARGUMENT;
  error_code e = image_filter_prepare(dst, src);
  if (e != ERROR_SUCCESS) return e;
  history &h = median_history;
  // The headers are rebuilt from this picture's size on each call, while the samples are those of
  // earlier calls; a change of size calls for a reset first.
  i420_over(&h.slot[0], forward_block, src);
  i420_over(&h.slot[1], reverse_block, src);
  if (h.newest < 0 || h.older < 0) {
    // The first two pictures only fill the history.
    const int slot = h.older < 0 ? 0 : 1;
    image_copy(&h.slot[slot], src);
    if (slot == 0) {
      h.older = 0;
    } else {
      h.newest = 1;
    }
    return ERROR_SUCCESS;
  }
  const image_t &n = h.slot[h.newest], &o = h.slot[h.older];
  for (int y = 0; y < src->height; y++) {
    const uint8_t *s = src->plane[0] + static_cast<ptrdiff_t>(y) * src->pitch[0];
    const uint8_t *pn = n.plane[0] + static_cast<ptrdiff_t>(y) * n.pitch[0];
    const uint8_t *po = o.plane[0] + static_cast<ptrdiff_t>(y) * o.pitch[0];
    uint8_t *d = dst->plane[0] + static_cast<ptrdiff_t>(y) * dst->pitch[0];
    for (int x = 0; x < src->width; x++) {
      const uint8_t a = s[x], b = pn[x], c = po[x];
      // m and hi are the lower and higher of a and b, and c is limited to that range: 255, 60 and
      // 60 give m = 60, hi = 255 and the result 60.
      const uint8_t m = a < b ? a : b;
      const uint8_t hi = a < b ? b : a;
      d[x] = m > c ? m : (c < hi ? c : hi);
    }
  }
  // The older picture is replaced only now that the loop has read it; the swap then makes its slot
  // the newest without moving the other.
  image_copy(&h.slot[h.older], src);
  const int t = h.newest;
  h.newest = h.older;
  h.older = t;
  return ERROR_SUCCESS;
}
