// Method choice of the scalers and the RGB paths.
#include "base/image/image_scale.h"

#include <cstddef>

#include "base/image/image_block.h"
#include "base/image/image_convert_internal.h"
#include "base/qzc/debug/debug.h"

namespace {

// One plane of the destination with its source: sizes in samples, pitches in bytes. The scalers
// work on these, so chroma and alpha need no code of their own.
struct plane_pair {
  uint8_t *dst;
  int dw, dh, dst_pitch;
  const uint8_t *src;
  int sw, sh, src_pitch;
};

// Y, U, V (and alpha) of an I420 or I420A pair with truncating halves.
int plane_pairs(image_t *dst, const image_t *src, plane_pair *out) {
  const int count = src->format == IMAGE_FORMAT_I420A ? 4 : 3;
  for (int i = 0; i < count; i++) {
    // Only planes 1 and 2 are halved; the alpha plane, index 3, keeps full size.
    const int shift = i == 1 || i == 2 ? 1 : 0;
    out[i] = {dst->plane[i], dst->width >> shift, dst->height >> shift, dst->pitch[i],
              src->plane[i], src->width >> shift, src->height >> shift, src->pitch[i]};
  }
  return count;
}

// Every plane has rows and columns on both sides (the chroma of a picture
// one pixel wide has none).
bool planes_usable(const plane_pair *p, int count) {
  for (int i = 0; i < count; i++)
    if (p[i].dw < 1 || p[i].dh < 1 || p[i].sw < 1 || p[i].sh < 1) return false;
  return true;
}

// The bilinear scaler is handed 16-bit sizes and pitches. A width of 65536 would be cast to 0 and
// a negative pitch to a large positive one, so both are turned away here.
bool fits_bilinear(const plane_pair &p) {
  return p.dw <= 65535 && p.dh <= 65535 && p.sw <= 65535 && p.sh <= 65535 && p.dst_pitch >= 0 &&
         p.dst_pitch <= 65535 && p.src_pitch >= 0 && p.src_pitch <= 65535;
}

// Bounds the fixed tables in scale_up, which hold two values per destination column or row;
// callers check this first.
bool up_fits(const image_t *dst) { return dst->width <= IMAGE_SCALE_UP_MAX && dst->height <= IMAGE_SCALE_UP_MAX; }

// Enlarges one channel of a plane. The tables hold a pair for each destination position: the
// weight of the first source sample, out of 32768, and then that sample's index. Single-channel
// planes go to the shared routine, and interleaved ones take the loop below, one call per channel.
void scale_up(const plane_pair &p, int channels, int channel) {
  uint16_t xv[2 * IMAGE_SCALE_UP_MAX], yv[2 * IMAGE_SCALE_UP_MAX];
  image_scale_plane_up_precalculate_vectors(xv, yv, p.dw, p.dh, p.sw, p.sh);
  if (channels == 1) {
    image_scale_up_vectors v{p.src_pitch, xv, yv};
    image_scale_plane_up_with_precalculated_vectors(p.dst, p.dw, p.dh, p.dst_pitch, p.src, &v);
    return;
  }
  // Interleaved channels: the same rule with the index scaled per pixel.
  for (int y = 0; y < p.dh; y++) {
    const uint32_t wy = yv[2 * y];
    // Widened before multiplying, so the row offset is computed in pointer width and keeps the
    // sign of the pitch.
    const uint8_t *r0 = p.src + static_cast<ptrdiff_t>(yv[2 * y + 1]) * p.src_pitch + channel;
    uint8_t *d = p.dst + static_cast<ptrdiff_t>(y) * p.dst_pitch + channel;
    auto horizontal = [&](const uint8_t *row, int x) -> uint32_t {
      const uint32_t w = xv[2 * x];
      const uint8_t *s = row + xv[2 * x + 1] * channels;
      // Full weight returns the sample without reading its right neighbour, which need not exist
      // at the end of a row. Otherwise weight 24576 on samples 100 and 200 gives 75 + 50 = 125.
      return w == 32768 ? s[0] : (w * s[0] + (32768 - w) * s[channels]) >> 15;
    };
    for (int x = 0; x < p.dw; x++) {
      const uint32_t top = horizontal(r0, x);
      // The same blend between rows; at full weight the row below is not read.
      d[x * channels] = static_cast<uint8_t>(
          wy == 32768 ? top : (wy * top + (32768 - wy) * horizontal(r0 + p.src_pitch, x)) >> 15);
    }
  }
}

// Both contexts are local to the call, so workers scaling the same plane share no state through
// them.
void scale_area(const plane_pair &p, int worker, int workers) {
  downscale_context ctx;
  downscale_thread_context ws;
  downscale_init_context(&ctx, p.sw, p.sh, p.dw, p.dh);
  downscale_init_thread_context(&ctx, &ws, worker, workers);
  scale_plane_down_with_context(&ctx, &ws, p.src, p.src_pitch, p.dst, p.dst_pitch);
}

// Blends four neighbouring pixels with integer weights. The division gives the source position and
// its remainder the weight of the next pixel: going from 5 columns to 2, column 1 maps to 5 / 2 =
// 2 remainder 1, an even mix of source columns 2 and 3. It also serves pictures that shrink on one
// side and grow on the other.
void scale_rgb_down(image_t *dst, const image_t *src) {
  const int sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  for (int y = 0; y < dh; y++) {
    const int y0 = static_cast<int>(int64_t{y} * sh / dh), fy = static_cast<int>(int64_t{y} * sh % dh);
    const int y1 = y0 + 1 < sh ? y0 + 1 : sh - 1;
    const uint8_t *r0 = image_row(src, 0, y0), *r1 = image_row(src, 0, y1);
    uint8_t *d = image_row(dst, 0, y);
    for (int x = 0; x < dw; x++) {
      const int x0 = static_cast<int>(int64_t{x} * sw / dw), fx = static_cast<int>(int64_t{x} * sw % dw);
      // The clamp matters when this side grows: from 4 columns to 8, column 7 maps to source
      // column 3, which has no right neighbour.
      const int x1 = x0 + 1 < sw ? x0 + 1 : sw - 1;
      for (int c = 0; c < 3; c++) {
        const int h0 = (r0[3 * x0 + c] * (dw - fx) + r0[3 * x1 + c] * fx) / dw;
        const int h1 = (r1[3 * x0 + c] * (dw - fx) + r1[3 * x1 + c] * fx) / dw;
        d[3 * x + c] = static_cast<uint8_t>((h0 * (dh - fy) + h1 * fy) / dh);
      }
    }
  }
}

// Empty sizes are refused first because the shrinking path divides by the destination size. Equal
// sizes take the enlarging path; a picture that shrinks on either side takes the other.
error_code scale_rgb(image_t *dst, const image_t *src) {
  if (src->width < 1 || src->height < 1 || dst->width < 1 || dst->height < 1) return ERROR_INVALID_ARGUMENT;
  if (dst->width >= src->width && dst->height >= src->height) {
    if (!up_fits(dst)) return ERROR_INVALID_ARGUMENT;
    const plane_pair p{dst->plane[0], dst->width,    dst->height,    dst->pitch[0],
                       src->plane[0], src->width,    src->height,    src->pitch[0]};
    // The three channels share plane 0 and differ only in their byte offset within each pixel.
    for (int c = 0; c < 3; c++) scale_up(p, 3, c);
  } else {
    scale_rgb_down(dst, src);
  }
  return ERROR_SUCCESS;
}

void log_scaling(const image_t *dst, const image_t *src) {
  if (src->format == IMAGE_FORMAT_I420A)
    QZ_TRACE(DEBUG_VIDEO, "Scaling %dx%d [%d,%d,%d,%d] -> %dx%d [%d,%d,%d,%d].", src->width, src->height,
             src->pitch[0], src->pitch[1], src->pitch[2], src->pitch[3], dst->width, dst->height, dst->pitch[0],
             dst->pitch[1], dst->pitch[2], dst->pitch[3]);
  else
    QZ_TRACE(DEBUG_VIDEO, "Scaling %dx%d [%d,%d,%d] -> %dx%d [%d,%d,%d].", src->width, src->height, src->pitch[0],
             src->pitch[1], src->pitch[2], dst->width, dst->height, dst->pitch[0], dst->pitch[1], dst->pitch[2]);
}

// True only when both sides shrink by more than half. From 1920x1080, 640x360 qualifies, but
// 960x540 does not, since 2 * 960 equals 1920, and is left to the 2x path.
bool area_fits(const image_t *dst, const image_t *src) {
  return 2 * dst->width < src->width && 2 * dst->height < src->height && src->width <= IMAGE_DOWNSCALE_MAX &&
         src->height <= IMAGE_DOWNSCALE_MAX;
}

}  // namespace

// Scales a whole picture on the calling thread. The method is chosen from the picture's size and
// not from each plane's, so luma and chroma go the same way even when halving an odd size changes
// their ratio. Arguments are checked before the first plane is written, so a refusal leaves the
// destination untouched.
error_code image_scale(image_t *dst, const image_t *src) {
  if (dst->format != src->format) return ERROR_INVALID_ARGUMENT;
  if (src->format == IMAGE_FORMAT_RGB) return scale_rgb(dst, src);
  if (src->format != IMAGE_FORMAT_I420 && src->format != IMAGE_FORMAT_I420A) return ERROR_INVALID_ARGUMENT;
  plane_pair planes[4];
  const int count = plane_pairs(dst, src, planes);
  if (!planes_usable(planes, count)) return ERROR_INVALID_ARGUMENT;
  const int sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  // True when none of the other methods in the loop below applies. The two lists of conditions
  // have to change together, or the 16-bit casts could be reached with unchecked sizes.
  const bool bilinear = !(sw == dw && sh == dh) && !(dw > sw && dh > sh) && !(sw == 2 * dw && sh == 2 * dh) &&
                        !(sw == 4 * dw && sh == 4 * dh) && !area_fits(dst, src);
  for (int i = 0; bilinear && i < count; i++)
    if (!fits_bilinear(planes[i])) return ERROR_INVALID_ARGUMENT;
  // Only growth on both sides uses the tables; growth on one side alone goes to the bilinear
  // scaler.
  if (dw > sw && dh > sh && !up_fits(dst)) return ERROR_INVALID_ARGUMENT;
  log_scaling(dst, src);
  // The order decides ties: an exact 4x reduction can also satisfy area_fits, and the 4x routine
  // is tried first.
  for (int i = 0; i < count; i++) {
    const plane_pair &p = planes[i];
    if (sw == dw && sh == dh)
      image_copy_plane(p.dst, p.src, p.sw, p.sh, p.dst_pitch, p.src_pitch);
    else if (dw > sw && dh > sh)
      scale_up(p, 1, 0);
    else if (sw == 2 * dw && sh == 2 * dh)
      image_scale_plane_down_2x(p.dst, p.dw, p.dh, p.dst_pitch, p.src, p.src_pitch);
    else if (sw == 4 * dw && sh == 4 * dh)
      image_scale_plane_down_4x(p.dst, p.dw, p.dh, p.dst_pitch, p.src, p.src_pitch);
    else if (area_fits(dst, src))
      scale_area(p, 0, 1);
    else
      scale_plane_bilinear(p.dst, static_cast<uint16_t>(p.dw), static_cast<uint16_t>(p.dh),
                           static_cast<uint16_t>(p.dst_pitch), p.src, static_cast<uint16_t>(p.sw),
                           static_cast<uint16_t>(p.sh), static_cast<uint16_t>(p.src_pitch), 0, 1);
  }
  return ERROR_SUCCESS;
}

// Does one worker's share and starts no threads itself, so it has to be called for each worker
// from 0 to workers - 1 to fill the destination. Its choice is narrower than image_scale's:
// copying, enlarging and other ratios all fall to the bilinear scaler, and an exact 4x reduction
// within the size limit uses the area method.
error_code image_scale_threaded(image_t *dst, const image_t *src, int worker, int workers) {
  if (dst->format != IMAGE_FORMAT_I420 || src->format != IMAGE_FORMAT_I420 || workers < 1 || worker < 0 ||
      worker >= workers)
    return ERROR_INVALID_ARGUMENT;
  plane_pair planes[3];
  plane_pairs(dst, src, planes);
  if (!planes_usable(planes, 3)) return ERROR_INVALID_ARGUMENT;
  const bool area = area_fits(dst, src);
  const bool box = !area && src->width == 2 * dst->width && src->height == 2 * dst->height;
  for (int i = 0; !area && !box && i < 3; i++)
    if (!fits_bilinear(planes[i])) return ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < 3; i++) {
    const plane_pair &p = planes[i];
    if (area) {
      scale_area(p, worker, workers);
    } else if (box) {
      // The 2x routine takes no worker argument, so whole planes are dealt out. With two workers
      // the first does Y and V and the second U; with more than three, the rest do nothing here.
      if (i % workers == worker) image_scale_plane_down_2x(p.dst, p.dw, p.dh, p.dst_pitch, p.src, p.src_pitch);
    } else {
      scale_plane_bilinear(p.dst, static_cast<uint16_t>(p.dw), static_cast<uint16_t>(p.dh),
                           static_cast<uint16_t>(p.dst_pitch), p.src, static_cast<uint16_t>(p.sw),
                           static_cast<uint16_t>(p.sh), static_cast<uint16_t>(p.src_pitch), worker, workers);
    }
  }
  return ERROR_SUCCESS;
}

// Runs image_scale_threaded through the block pool. Formats and plane sizes are checked here so
// that a bad pair is reported to the caller before any work is queued.
error_code image_scale_block(block_task_pool *pool, image_t *dst, const image_t *src, block_task *done_task,
                             uint32_t priority, intptr_t extra) {
  if (dst->format != IMAGE_FORMAT_I420 || src->format != IMAGE_FORMAT_I420) return ERROR_INVALID_ARGUMENT;
  plane_pair planes[3];
  plane_pairs(dst, src, planes);
  if (!planes_usable(planes, 3)) return ERROR_INVALID_ARGUMENT;
  // The count follows the destination height, rounded down: 720 rows give 22 and 1080 give 33.
  return image_block_run(pool, dst, src, dst->height / 32, image_scale_threaded, {"Image scale", "Image scale complete"},
                         done_task, priority, extra);
}
