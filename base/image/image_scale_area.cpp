// Area averaging: one pass over the source with a row of accumulators.
#include "base/image/image_scale.h"

#include <cstring>

#include "base/image/image_kernels.h"
#include "base/qzc/debug/debug.h"

namespace {

void init_axis(int source, int dest, uint16_t *full, uint16_t *weight, uint8_t *boundary) {
  const double scale = static_cast<double>(source) / dest;
  *full = static_cast<uint16_t>(static_cast<int>(32768 / scale));
  int64_t r = source;
  for (int i = 0; i < source; i++) {
    int64_t raw;
    if (r > dest) {
      boundary[i] = 0;
      raw = 32768;
    } else {
      boundary[i] = 1;
      raw = (r << 15) / dest;
      r += source;
    }
    r -= dest;
    weight[i] = static_cast<uint16_t>(static_cast<int>(static_cast<double>(raw) / scale));
  }
}

// A row's horizontal pass as groups for the area kernel: output k takes the
// source pixels of its span (the pixel holding its left boundary with the
// rest of that pixel's weight, then each pixel through its own boundary).
// The kernel takes spans of up to 4 pixels whose runs of four outputs lie
// within 16 bytes; other shapes keep the pixel-by-pixel pass.
struct area_groups {
  int count;  // 0: the kernel cannot take this row's shape
  image_area_group group[IMAGE_DOWNSCALE_MAX / 16 + 1];
  int first[IMAGE_DOWNSCALE_MAX / 2], last[IMAGE_DOWNSCALE_MAX / 2];  // each output's span
};

void build_groups(const downscale_context *ctx, area_groups *t) {
  const int sw = ctx->source_width, dw = ctx->dest_width;
  t->count = 0;
  // The kernels take weights as signed 16-bit words.
  if (sw < 16 || dw > IMAGE_DOWNSCALE_MAX / 2 || ctx->full_x >= 32768) return;
  int *first = t->first, *last = t->last;
  int k = 0;
  for (int i = 0, from = 0; i < sw && k < dw; i++) {
    if (!ctx->boundary_x[i]) continue;
    first[k] = from;
    last[k] = i;
    if (i - from + 1 > 4) return;
    from = i;
    k++;
  }
  if (k < dw) return;
  const int groups = (dw + 7) / 8;
  memset(t->group, 0, sizeof(image_area_group) * static_cast<size_t>(groups));
  for (int g = 0; g < groups; g++) {
    image_area_group &group = t->group[g];
    memset(group.pick, 0x80, sizeof group.pick);
    for (int r = 0; r < 2; r++) {
      const int k0 = 8 * g + 4 * r;
      if (k0 >= dw) continue;
      const int k1 = k0 + 3 < dw ? k0 + 3 : dw - 1;
      if (last[k1] - first[k0] + 1 > 16) return;
      group.base[r] = first[k0] + 16 <= sw ? first[k0] : sw - 16;
      for (int o = 0; k0 + o <= k1; o++) {
        const int out = k0 + o, h = o / 2;
        for (int p = first[out]; p <= last[out]; p++) {
          const int j = (o % 2) * 4 + (p - first[out]);
          const bool shared = out > 0 && p == first[out];
          group.pick[h][16 * r + 2 * j] = static_cast<uint8_t>(p - group.base[r]);
          group.weight[h][8 * r + j] =
              static_cast<int16_t>(shared ? ctx->full_x - ctx->weight_x[p] : ctx->weight_x[p]);
        }
      }
    }
  }
  t->count = groups;
}

// The source row holding the n-th boundary (n from 1).
int boundary_row(const downscale_context *ctx, int n) {
  int seen = 0;
  for (int j = 0; j < ctx->source_height; j++)
    if (ctx->boundary_y[j] && ++seen == n) return j;
  return ctx->source_height - 1;
}

}  // namespace

void downscale_init_context(downscale_context *ctx, int source_width, int source_height, int dest_width,
                            int dest_height) {
  QZ_ASSERT(source_width >= dest_width && source_height >= dest_height,
            "Invalid image sizes: not downscaling! Attempted to scale %dx%d -> %dx%d with downscale.", source_width,
            source_height, dest_width, dest_height);
  ctx->source_width = source_width;
  ctx->source_height = source_height;
  ctx->dest_width = dest_width;
  ctx->dest_height = dest_height;
  init_axis(source_width, dest_width, &ctx->full_x, ctx->weight_x, ctx->boundary_x);
  init_axis(source_height, dest_height, &ctx->full_y, ctx->weight_y, ctx->boundary_y);
}

void downscale_init_thread_context(const downscale_context *ctx, downscale_thread_context *ws, int worker,
                                   int workers) {
  const int share = ctx->dest_height / workers;
  const int d0 = worker * share;
  const int d_end = worker == workers - 1 ? ctx->dest_height : d0 + share;
  ws->first_dest_row = d0;
  if (d_end <= d0) {
    ws->first_row = ws->end_row = 0;
    return;
  }
  ws->first_row = d0 == 0 ? 0 : boundary_row(ctx, d0);
  ws->end_row = worker == workers - 1 ? ctx->source_height : boundary_row(ctx, d_end) + 1;
}

void scale_plane_down_with_context(const downscale_context *ctx, downscale_thread_context *ws, const uint8_t *src,
                                   int src_pitch, uint8_t *dst, int dst_pitch) {
  const int dw = ctx->dest_width;
  memset(ws->acc, 0, sizeof(uint32_t) * static_cast<size_t>(dw));
  uint8_t *out = dst + static_cast<ptrdiff_t>(ws->first_dest_row) * dst_pitch;
  uint32_t m[IMAGE_DOWNSCALE_MAX];
  // Built per plane and call, kept per thread: nothing allocated per frame.
  static thread_local area_groups groups;
  build_groups(ctx, &groups);
  const image_kernels *kernels = image_kernels_get();
  for (int j = ws->first_row; j < ws->end_row; j++) {
    const bool special = j == ws->first_row && j != 0;
    const uint32_t c = special ? ctx->full_y - ctx->weight_y[j] : ctx->weight_y[j];
    const uint8_t *s = src + static_cast<ptrdiff_t>(j) * src_pitch;
    int k = 0;
    if (groups.count) {
      kernels->area_row(m, s, groups.group, groups.count);
    } else {
      uint32_t f = 0;
      for (int i = 0; i < ctx->source_width; i++) {
        f += static_cast<uint32_t>(ctx->weight_x[i]) * s[i];
        if (ctx->boundary_x[i]) {
          m[k++] = (f + 16383) >> 15;
          f = static_cast<uint32_t>(ctx->full_x - ctx->weight_x[i]) * s[i];
        }
      }
    }
    if (ctx->boundary_y[j] && !special) {
      kernels->area_emit(out, ws->acc, m, c, ctx->full_y - c, dw);
      out += dst_pitch;
    } else {
      kernels->area_accumulate(ws->acc, m, c, dw);
    }
  }
}
