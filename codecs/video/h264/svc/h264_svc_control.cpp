// The scaled reference-layer window of a scalable slice and the checks that
// keep inter-layer prediction within what the layer decoding can hold.

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_math.h"

namespace {

// The resampling arrays of one macroblock: reference samples for intra
// prediction and residuals.
constexpr int32_t kIntraColumns = 128;
constexpr int32_t kResidualColumns = 48;

// One direction of one component: whether every macroblock inside the
// window reads a reference area that fits the arrays.
struct axis {
  int32_t ref_size;     // reference layer samples
  int32_t scaled_size;  // the window's samples
  int32_t offset;       // the window's first sample in the current layer
  int32_t mb_size;      // 16 luma, 8 chroma
  int32_t mbs;          // macroblocks across the current picture
};

bool areas_fit(const axis &a, int32_t level_idc) {
  h264_svc_axis_t mapping;
  h264_svc_axis_init(&mapping, a.ref_size, a.scaled_size, a.offset, level_idc);
  auto ref16 = [&](int32_t x) { return int64_t{h264_svc_ref_position16(&mapping, x)}; };
  const int32_t first_mb = (a.offset + a.mb_size - 1) / a.mb_size;
  int32_t end_mb = (a.offset + a.scaled_size) / a.mb_size;
  if (end_mb > a.mbs) end_mb = a.mbs;
  for (int32_t m = first_mb < 0 ? 0 : first_mb; m < end_mb; m++) {
    const int64_t first = ref16(m * a.mb_size);
    const int64_t last = ref16(m * a.mb_size + a.mb_size - 1);
    const int64_t min = ((first - 64) >> 8) * 16 - a.mb_size / 2;
    const int64_t intra = 3 * (a.mb_size / 2) + ((last + 79) >> 8) * 16 - min;
    const int64_t residual = ((last + 15) >> 4) - (first >> 4) + 2;
    if (intra > kIntraColumns || residual > kResidualColumns) return false;
  }
  return true;
}

}  // namespace

const h264_picture_info_t *h264_svc_layer_geometry(const h264_decode_context_t *ctx, int index) {
  if (index == ctx->svc.live_layer_index) return &ctx->pic_info;
  return &ctx->svc.layers[index].saved.pic_info;
}

void h264_svc_update_scaled_ref_layer_vars(h264_decode_context_t *ctx) {
  h264_svc_state_t *s = &ctx->svc;
  const h264_picture_info_t &info = ctx->pic_info;
  s->scaled_ref_layer_left = 2 * s->scaled_ref_layer_left_offset;
  s->scaled_ref_layer_right = 2 * s->scaled_ref_layer_right_offset;
  s->scaled_ref_layer_top = 2 * s->scaled_ref_layer_top_offset;
  s->scaled_ref_layer_bottom = 2 * s->scaled_ref_layer_bottom_offset;
  s->scaled_ref_layer_width_l = 16 * info.width_in_mbs - s->scaled_ref_layer_left - s->scaled_ref_layer_right;
  s->scaled_ref_layer_height_l = 16 * info.height_in_mbs - s->scaled_ref_layer_top - s->scaled_ref_layer_bottom;
  s->scaled_ref_layer_width_c = s->scaled_ref_layer_width_l >> info.chroma_shift_x;
  s->scaled_ref_layer_height_c = s->scaled_ref_layer_height_l >> info.chroma_shift_y;
}

int h264_svc_in_crop_window(const h264_decode_context_t *ctx, int32_t mb_addr) {
  const h264_svc_state_t &s = ctx->svc;
  if (s.no_inter_layer_pred_flag) return 0;
  const int32_t w = ctx->pic_info.width_in_mbs;
  const int32_t x = mb_addr % w;
  const int32_t y = mb_addr / w;
  return x >= (s.scaled_ref_layer_left + 15) / 16 &&
         x < (s.scaled_ref_layer_left + s.scaled_ref_layer_width_l) / 16 &&
         y >= (s.scaled_ref_layer_top + 15) / 16 &&
         y < (s.scaled_ref_layer_top + s.scaled_ref_layer_height_l) / 16;
}

int h264_svc_cropping_change_flag(const h264_decode_context_t *ctx) {
  return ctx->svc.quality_id == 0 && ctx->svc.extended_spatial_scalability_idc == 2;
}

int h264_svc_spatial_resolution_change_flag(const h264_decode_context_t *ctx) {
  const h264_svc_state_t &s = ctx->svc;
  if (s.quality_id > 0 || s.no_inter_layer_pred_flag) return 0;
  const int index = h264_svc_layer_index_from_dq_id(ctx, s.ref_layer_dq_id);
  if (index < 0) return 0;
  const h264_picture_info_t *ref = h264_svc_layer_geometry(ctx, index);
  return h264_svc_cropping_change_flag(ctx) || s.scaled_ref_layer_width_l != ref->width ||
         s.scaled_ref_layer_height_l != ref->height || s.scaled_ref_layer_left % 16 != 0 ||
         s.scaled_ref_layer_top % 16 != 0;
}

error_code h264_svc_check_reference_layer(h264_decode_context_t *ctx) {
  h264_svc_state_t *s = &ctx->svc;
  h264_svc_update_scaled_ref_layer_vars(ctx);
  s->ref_layer = nullptr;
  if (s->ref_layer_dq_id < 0) return ERROR_SUCCESS;
  const int index = h264_svc_layer_index_from_dq_id(ctx, s->ref_layer_dq_id);
  const h264_svc_layer_t *cur = s->cur_layer;
  // The reference must be a lower layer with a unit since this layer's
  // previous picture, that is, in this access unit.
  if (index < 0 || index >= s->cur_layer_index ||
      s->layers[index].last_unit_serial <= cur->prev_picture_serial) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: reference layer %d not decoded in this access unit.",
                   s->ref_layer_dq_id);
    return ERROR_SYNTAX;
  }
  const h264_picture_info_t *ref = h264_svc_layer_geometry(ctx, index);
  const h264_picture_info_t &info = ctx->pic_info;
  const int32_t level = ctx->active_sps->level_idc;
  bool fits = s->scaled_ref_layer_width_l > 0 && s->scaled_ref_layer_height_l > 0 &&
              s->scaled_ref_layer_width_c > 0 && s->scaled_ref_layer_height_c > 0 && ref->width > 0 &&
              ref->height > 0;
  fits = fits &&
         areas_fit({ref->width, s->scaled_ref_layer_width_l, s->scaled_ref_layer_left, 16, info.width_in_mbs},
                   level) &&
         areas_fit({ref->height, s->scaled_ref_layer_height_l, s->scaled_ref_layer_top, 16, info.height_in_mbs},
                   level) &&
         areas_fit({ref->chroma_width, s->scaled_ref_layer_width_c,
                    s->scaled_ref_layer_left >> info.chroma_shift_x, info.mb_width_c, info.width_in_mbs},
                   level) &&
         areas_fit({ref->chroma_height, s->scaled_ref_layer_height_c,
                    s->scaled_ref_layer_top >> info.chroma_shift_y, info.mb_height_c, info.height_in_mbs},
                   level);
  if (!fits) {
    H264_PARSE_LOG(ctx,
                   "H264 bitstream parsing failed: scaled reference layer window %dx%d at %d,%d unusable "
                   "for a %dx%d reference layer.",
                   s->scaled_ref_layer_width_l, s->scaled_ref_layer_height_l, s->scaled_ref_layer_left,
                   s->scaled_ref_layer_top, ref->width, ref->height);
    return ERROR_SYNTAX;
  }
  s->ref_layer = &s->layers[index];
  return ERROR_SUCCESS;
}
