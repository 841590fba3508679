// Inter-layer intra prediction of macroblocks decoded as they are read: the
// reference layer's samples, copied when both layers share a size and a
// macroblock grid, else resampled; the macroblock's own residual on top.

#include <cstring>

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_intra_pred.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_intra_resample.h"
#include "codecs/video/h264/svc/h264_svc_math.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

struct mb_dest {
  uint8_t *plane[3];
  int pitch[3];
};

mb_dest dest_of(const h264_picture_ctx_t *pic, int32_t mb_addr) {
  const int w = pic->pic_info.width_in_mbs;
  const int x = mb_addr % w, y = mb_addr / w;
  image_t *im = pic->image;
  return {{im->plane[0] + 16 * y * im->pitch[0] + 16 * x, im->plane[1] + 8 * y * im->pitch[1] + 8 * x,
           im->plane[2] + 8 * y * im->pitch[2] + 8 * x},
          {im->pitch[0], im->pitch[1], im->pitch[2]}};
}

const h264_svc_macroblock_t *ref_record(const h264_svc_layer_t *ref, int32_t addr) {
  return ref->picture.macroblocks[addr].svc_mb;
}

error_code predict_resampled(h264_decode_context_t *ctx, const h264_svc_layer_t *ref, const image_t *image,
                             int32_t mb_addr, const mb_dest &d) {
  const h264_svc_state_t &s = ctx->svc;
  const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(ref - s.layers));
  const h264_picture_info_t &g = ctx->pic_info;
  const int32_t level = ctx->active_sps->level_idc;
  const int mbx = mb_addr % g.width_in_mbs, mby = mb_addr / g.width_in_mbs;
  h264_svc_intra_area_t area;  // one component at a time
  h264_svc_axis_t ax, ay;
  h264_svc_axis_init(&ax, rg->width, s.scaled_ref_layer_width_l, s.scaled_ref_layer_left, level);
  h264_svc_axis_init(&ay, rg->height, s.scaled_ref_layer_height_l, s.scaled_ref_layer_top, level);
  h264_svc_intra_ref_t luma{image->plane[0], image->pitch[0], rg->width, rg->height, 16, 16,
                            rg->width_in_mbs, ref->picture.macroblocks, -1};
  if (s.constrained_intra_resampling_flag) {
    luma.slice = h264_svc_ref_layer_intra_slice(&luma, &ax, &ay, 16 * mbx, 16 * mby);
    if (luma.slice < 0) return ERROR_NOT_SUPPORTED;  // nothing to predict from
  }
  error_code rc = h264_svc_resample_intra_component(&luma, &ax, &ay, 16 * mbx, 16 * mby, 16, true, &area,
                                                    d.plane[0], d.pitch[0]);
  h264_svc_axis_init(&ax, rg->chroma_width, s.scaled_ref_layer_width_c, s.scaled_ref_layer_left >> g.chroma_shift_x,
                     level);
  h264_svc_axis_init(&ay, rg->chroma_height, s.scaled_ref_layer_height_c,
                     s.scaled_ref_layer_top >> g.chroma_shift_y, level);
  for (int c = 1; c <= 2 && rc == ERROR_SUCCESS; c++) {
    const h264_svc_intra_ref_t chroma{image->plane[c], image->pitch[c], rg->chroma_width, rg->chroma_height,
                                      rg->mb_width_c, rg->mb_height_c, rg->width_in_mbs, ref->picture.macroblocks,
                                      luma.slice};
    rc = h264_svc_resample_intra_component(&chroma, &ax, &ay, g.mb_width_c * mbx, g.mb_height_c * mby, g.mb_width_c,
                                           false, &area, d.plane[c], d.pitch[c]);
  }
  return rc;
}

// Same size and grid: the co-located macroblock as it stands.
error_code predict_copied(h264_decode_context_t *ctx, const h264_svc_layer_t *ref, const image_t *image,
                          int32_t mb_addr, const mb_dest &d) {
  const h264_svc_state_t &s = ctx->svc;
  const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(ref - s.layers));
  const int32_t ref_addr = h264_svc_colocated_mb(ctx, mb_addr);
  if (ref_addr < 0 || !ref_record(ref, ref_addr)->intra) return ERROR_NOT_SUPPORTED;
  const int rx = ref_addr % rg->width_in_mbs, ry = ref_addr / rg->width_in_mbs;
  for (int c = 0; c < 3; c++) {
    const int mw = c ? rg->mb_width_c : 16, mh = c ? rg->mb_height_c : 16;
    const uint8_t *from = image->plane[c] + ry * mh * image->pitch[c] + rx * mw;
    for (int y = 0; y < mh; y++)
      for (int x = 0; x < mw; x++) d.plane[c][y * d.pitch[c] + x] = from[y * image->pitch[c] + x];
  }
  return ERROR_SUCCESS;
}

// The co-located reference macroblock's coefficients refined by this one's.
void refined_residual(h264_decode_context_t *ctx, const h264_macroblock_t *mb, int32_t mb_addr, int category,
                      h264_svc_residual_t *out) {
  h264_svc_coeffs_t c;
  h264_svc_reference_coeffs(ctx, h264_svc_colocated_mb(ctx, mb_addr), &c);
  h264_svc_refine_coeffs(&c, mb, category, ctx->svc.tcoeff_level_prediction_flag != 0);
  h264_svc_construct_residual(&c, out);
}

// Across a resolution change: the resampled reference residual, this
// macroblock's own on top.
void resampled_residual(h264_decode_context_t *ctx, const h264_macroblock_t *mb, int32_t mb_addr,
                        h264_svc_residual_t *out) {
  h264_svc_resample_residual(ctx, mb_addr, out);
  h264_svc_coeffs_t c;
  memset(&c, 0, sizeof c);
  h264_svc_refine_coeffs(&c, mb, 1, false);
  h264_svc_residual_t own;
  h264_svc_construct_residual(&c, &own);
  h264_svc_accumulate_residuals(out, &own);
}

// With level prediction over an intra reference macroblock of the same
// size, the macroblock takes that macroblock's intra type and modes, and
// predicts from this layer's own samples with the refined residual.
error_code decode_inherited_intra(h264_decode_context_t *ctx, h264_macroblock_t *mb, int32_t mb_addr,
                                  const mb_dest &d) {
  h264_svc_state_t &s = ctx->svc;
  const int32_t ref_addr = h264_svc_colocated_mb(ctx, mb_addr);
  const h264_svc_kept_levels_t *kept = h264_svc_kept_levels_memory(ctx);
  if (ref_addr < 0 || !kept || kept[ref_addr].picture != s.ref_layer->kept_frame_counter + 1)
    return h264_svc_refuse(ctx, "intra-base prediction without the reference macroblock's levels");
  const h264_svc_macroblock_t *r = ref_record(s.ref_layer, ref_addr);
  const bool i16 = r->mb_type >= H264_MB_I_16x16_FIRST && r->mb_type <= H264_MB_I_16x16_LAST;
  if (!r->intra || (r->mb_type != H264_MB_I_NxN && !i16))
    return h264_svc_refuse(ctx, "level prediction from this reference macroblock type");
  mb->mb_type = r->mb_type;
  mb->pred_mode = i16 ? H264_MB_PPM_INTRA_16X16 : H264_MB_PPM_INTRA_4X4;
  memcpy(mb->intra4x4_pred_mode, r->intra4x4_pred_mode, sizeof mb->intra4x4_pred_mode);
  mb->decode_info->intra_chroma_pred_mode = kept[ref_addr].intra_chroma_pred_mode;
  h264_svc_residual_t res;
  refined_residual(ctx, mb, mb_addr, i16 ? 3 : 1, &res);
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (i16) {
    h264_predict_intra_16x16_new(pic, mb, mb_addr, d.plane[0], d.pitch[0], d.plane[0], d.pitch[0]);
    h264_svc_add_residual_rect(d.plane[0], d.pitch[0], &res.luma[0][0], 16, 16, 16);
  } else {
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(pic, mb, mb_addr, &state);
    for (int i = 0; i < 16; i++) {
      const int x = 4 * h264_luma_block_x(i), y = 4 * h264_luma_block_y(i);
      uint8_t *dst = d.plane[0] + y * d.pitch[0] + x;
      h264_intra4x4_edge_t edge;
      h264_intra_4x4_load_edge(&state, i, dst, d.pitch[0], &edge);
      h264_predict_intra_4x4_edge(&edge, mb->intra4x4_pred_mode[i], dst, d.pitch[0]);
      h264_svc_add_residual_rect(dst, d.pitch[0], &res.luma[y][x], 16, 4, 4);
    }
  }
  h264_predict_intra_chroma_new(pic, mb, mb_addr, d.plane[1], d.plane[2], d.pitch[1], d.plane[1], d.plane[2],
                                d.pitch[1]);
  for (int c = 0; c < 2; c++) h264_svc_add_residual_rect(d.plane[1 + c], d.pitch[1 + c], &res.chroma[c][0][0], 8, 8, 8);
  ctx->macroblocks_decoded++;
  h264_free_macroblock_decode_info(ctx, mb);
  return ERROR_SUCCESS;
}

}  // namespace

int32_t h264_svc_colocated_mb(const h264_decode_context_t *ctx, int32_t mb_addr) {
  const h264_svc_state_t &s = ctx->svc;
  const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(s.ref_layer - s.layers));
  const int w = ctx->pic_info.width_in_mbs;
  const int rx = mb_addr % w - s.scaled_ref_layer_left / 16, ry = mb_addr / w - s.scaled_ref_layer_top / 16;
  if (rx < 0 || ry < 0 || rx >= rg->width_in_mbs || ry >= rg->height_in_mbs) return -1;
  return ry * rg->width_in_mbs + rx;
}

error_code h264_svc_refuse(h264_decode_context_t *ctx, const char *what) {
  H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: %s not supported.", what);
  return ERROR_NOT_SUPPORTED;
}

void h264_svc_note_reference_picture(h264_decode_context_t *ctx, h264_svc_layer_t *layer,
                                     const h264_picture_ctx_t *pic) {
  const int32_t size = pic->pic_info.size_in_mbs;
  for (int32_t a = 0; a < size && a < ctx->max_macroblocks; a++) {
    const h264_macroblock_t &mb = pic->macroblocks[a];
    h264_svc_macroblock_t *r = layer->picture.macroblocks[a].svc_mb;
    r->intra = mb.mb_type < H264_MB_P_L0_16x16;
    r->mb_type = mb.mb_type;
    memcpy(r->intra4x4_pred_mode, mb.intra4x4_pred_mode, sizeof r->intra4x4_pred_mode);
    r->slice_index = mb.slice ? static_cast<int32_t>(mb.slice - pic->slices) : -1;
    for (int q = 0; q < 4; q++) r->ref_idx[q] = !r->intra && mb.pred_flag_l0[q] ? mb.ref_idx[q] : -1;
    for (int b = 0; b < 16; b++) {
      r->mv[b][0] = r->intra ? 0 : mb.mv_x[b];
      r->mv[b][1] = r->intra ? 0 : mb.mv_y[b];
    }
  }
  layer->kept_threaded = pic->threaded;
}

error_code h264_svc_decode_inter_layer_macroblock(h264_decode_context_t *ctx, int32_t mb_addr) {
  h264_svc_state_t &s = ctx->svc;
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_macroblock_t *mb = &pic->macroblocks[mb_addr];
  const h264_svc_macroblock_t *smb = mb->svc_mb;
  const bool intra_base = mb->mb_type == H264_MB_I_BASE_LAYER;
  if (!intra_base && !smb->base_mode_flag && !smb->motion_prediction_used && !smb->residual_prediction_flag) {
    h264_decode_macroblock(ctx, mb_addr);
    return ERROR_SUCCESS;
  }
  if (!s.ref_picture) return h264_svc_refuse(ctx, "inter-layer prediction without the reference layer's picture");
  if (pic->pic_info.chroma_array_type != 1) return h264_svc_refuse(ctx, "inter-layer prediction outside 4:2:0");
  const bool resampled = h264_svc_spatial_resolution_change_flag(ctx) != 0;
  const bool residual_prediction = !intra_base && smb->residual_prediction_flag;
  if (mb->mb_type == H264_MB_P_INFERRED || (!intra_base && (smb->motion_prediction_used || residual_prediction))) {
    h264_svc_motion_t il;
    h264_svc_inter_layer_motion(ctx, mb_addr, &il);
    if (mb->mb_type != H264_MB_P_INFERRED || il.available != 0) {
      if (!residual_prediction) return h264_svc_predict_inter_layer_motion(ctx, mb_addr, &il, nullptr);
      h264_svc_residual_t residual;
      if (resampled)
        resampled_residual(ctx, mb, mb_addr, &residual);
      else
        refined_residual(ctx, mb, mb_addr, 1, &residual);
      return h264_svc_predict_inter_layer_motion(ctx, mb_addr, &il, &residual);
    }
    mb->mb_type = H264_MB_I_BASE_LAYER;
    mb->pred_mode = H264_MB_PPM_INTRA_BASE;
  }
  const mb_dest d = dest_of(pic, mb_addr);
  if (s.tcoeff_level_prediction_flag) {
    // Level prediction is for layers of one size only.
    if (resampled) return h264_svc_refuse(ctx, "intra-base prediction with level prediction");
    return decode_inherited_intra(ctx, mb, mb_addr, d);
  }
  error_code rc = resampled ? predict_resampled(ctx, s.ref_layer, s.ref_picture, mb_addr, d)
                            : predict_copied(ctx, s.ref_layer, s.ref_picture, mb_addr, d);
  if (rc != ERROR_SUCCESS)
    return h264_svc_refuse(ctx, resampled ? "intra-base prediction from reference samples that cannot be built"
                                          : "intra-base prediction from non-intra reference samples");
  const h264_decode_info_t *info = mb->decode_info;
  if (!info->coeffs_zeroed) {
    h264_transform_decode_4x4_common(info->blocks, d.plane[0], d.pitch[0], d.plane[0], d.pitch[0], mb->total_coeff, 16,
                                     H264_BLOCKS_LUMA, nullptr, mb->qp_y);
    if (pic->pic_info.chroma_array_type == 1)
      h264_transform_decode_chroma(mb, d.plane[1], d.plane[2], d.pitch[1], d.plane[1], d.plane[2], d.pitch[1]);
  }
  ctx->macroblocks_decoded++;
  h264_free_macroblock_decode_info(ctx, mb);
  return ERROR_SUCCESS;
}
