// Area averaging: one pass over the source with a row of accumulators.
#include "base/image/image_scale.h"

#include <cstring>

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
  for (int j = ws->first_row; j < ws->end_row; j++) {
    const bool special = j == ws->first_row && j != 0;
    const uint32_t c = special ? ctx->full_y - ctx->weight_y[j] : ctx->weight_y[j];
    const uint8_t *s = src + static_cast<ptrdiff_t>(j) * src_pitch;
    uint32_t f = 0;
    int k = 0;
    for (int i = 0; i < ctx->source_width; i++) {
      f += static_cast<uint32_t>(ctx->weight_x[i]) * s[i];
      if (ctx->boundary_x[i]) {
        m[k++] = (f + 16383) >> 15;
        f = static_cast<uint32_t>(ctx->full_x - ctx->weight_x[i]) * s[i];
      }
    }
    if (ctx->boundary_y[j] && !special) {
      for (k = 0; k < dw; k++) {
        out[k] = static_cast<uint8_t>((c * m[k] + ws->acc[k]) >> 15);
        ws->acc[k] = (ctx->full_y - c) * m[k];
      }
      out += dst_pitch;
    } else {
      for (k = 0; k < dw; k++) ws->acc[k] += c * m[k];
    }
  }
}
