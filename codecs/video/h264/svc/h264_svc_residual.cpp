// Residual prediction across a resolution change: the reference layer's
// residual under the macroblock, resampled with the bilinear blends that
// never mix samples of two transform blocks.

#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_math.h"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The residuals of the reference macroblocks one macroblock reads, each
// built once. The checked window keeps the area within a few macroblocks
// each way; a full cache starts over.
struct reference_residuals {
  static constexpr int kSlots = 16;
  h264_decode_context_t *ctx;
  int32_t addr[kSlots];
  h264_svc_residual_t residual[kSlots];
  int used = 0;

  const h264_svc_residual_t &of(int32_t a) {
    for (int i = 0; i < used; i++)
      if (addr[i] == a) return residual[i];
    if (used == kSlots) used = 0;
    h264_svc_coeffs_t c;
    h264_svc_reference_coeffs(ctx, a, &c);
    h264_svc_construct_residual(&c, &residual[used]);
    addr[used] = a;
    return residual[used++];
  }
};

// One component of the reference layer: its size, its macroblocks' size.
struct component {
  int index;  // 0 luma, 1 Cb, 2 Cr
  int width, height, mb_width, mb_height, width_in_mbs;
};

struct sample {
  int32_t value;
  int32_t block;  // transform block identifier
};

sample at(reference_residuals *refs, const component &c, int x, int y) {
  x = clamp(x, 0, c.width - 1);
  y = clamp(y, 0, c.height - 1);
  const int32_t a = (y / c.mb_height) * c.width_in_mbs + x / c.mb_width;
  const int xi = x % c.mb_width, yi = y % c.mb_height;
  const h264_svc_residual_t &r = refs->of(a);
  const int32_t v = c.index == 0 ? r.luma[yi][xi] : r.chroma[c.index - 1][yi][xi];
  return {v, (a * 16 + xi / 4 + 4 * (yi / 4)) * 2};
}

void resample(reference_residuals *refs, const component &c, const h264_svc_axis_t &ax, const h264_svc_axis_t &ay,
              int x0, int y0, int size, int16_t *out, int out_pitch) {
  for (int j = 0; j < size; j++) {
    const int32_t yr = h264_svc_ref_position16(&ay, y0 + j);
    const int yi = yr >> 4, q = yr & 15;
    for (int i = 0; i < size; i++) {
      const int32_t xr = h264_svc_ref_position16(&ax, x0 + i);
      const int xi = xr >> 4, p = xr & 15;
      const sample a = at(refs, c, xi, yi), b = at(refs, c, xi + 1, yi);
      const sample t = at(refs, c, xi, yi + 1), u = at(refs, c, xi + 1, yi + 1);
      const int32_t top = h264_svc_residual_blend_h(a.value, b.value, a.block == b.block, p);
      const int32_t bottom = h264_svc_residual_blend_h(t.value, u.value, t.block == u.block, p);
      out[j * out_pitch + i] =
          static_cast<int16_t>(h264_svc_residual_blend_v(top, bottom, a.block == t.block, q));
    }
  }
}

}  // namespace

void h264_svc_resample_residual(h264_decode_context_t *ctx, int32_t mb_addr, h264_svc_residual_t *out) {
  const h264_svc_state_t &s = ctx->svc;
  const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(s.ref_layer - s.layers));
  const h264_picture_info_t &g = ctx->pic_info;
  const int32_t level = ctx->active_sps->level_idc;
  const int mbx = mb_addr % g.width_in_mbs, mby = mb_addr / g.width_in_mbs;
  reference_residuals refs;
  refs.ctx = ctx;
  h264_svc_axis_t ax, ay;
  h264_svc_axis_init(&ax, rg->width, s.scaled_ref_layer_width_l, s.scaled_ref_layer_left, level);
  h264_svc_axis_init(&ay, rg->height, s.scaled_ref_layer_height_l, s.scaled_ref_layer_top, level);
  resample(&refs, {0, rg->width, rg->height, 16, 16, rg->width_in_mbs}, ax, ay, 16 * mbx, 16 * mby, 16,
           &out->luma[0][0], 16);
  h264_svc_axis_init(&ax, rg->chroma_width, s.scaled_ref_layer_width_c, s.scaled_ref_layer_left >> g.chroma_shift_x,
                     level);
  h264_svc_axis_init(&ay, rg->chroma_height, s.scaled_ref_layer_height_c,
                     s.scaled_ref_layer_top >> g.chroma_shift_y, level);
  for (int c = 1; c <= 2; c++)
    resample(&refs, {c, rg->chroma_width, rg->chroma_height, rg->mb_width_c, rg->mb_height_c, rg->width_in_mbs}, ax,
             ay, g.mb_width_c * mbx, g.mb_height_c * mby, g.mb_width_c, &out->chroma[c - 1][0][0], 8);
}
