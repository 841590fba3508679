// Inter-layer motion of macroblocks decoded as they are read: the
// reference layer's indices and scaled vectors under each 4x4 block, the
// macroblock type they infer, and the partitions predicted from them.

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_math.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

int16_t to_mv(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

bool sub_partitioned(int type) { return type == H264_MB_P_8x8 || type == H264_MB_P_8x8ref0; }

// The final vector and index of one (sub-)partition at (x, y).
error_code partition_motion(h264_decode_context_t *ctx, h264_macroblock_t *mb, int32_t mb_addr, int part, int sub,
                            int x, int y, const h264_svc_motion_t *il, int16_t mv[2], int *ref) {
  const h264_svc_macroblock_t *smb = mb->svc_mb;
  const bool base_mode = smb->base_mode_flag != 0;
  if (base_mode || smb->motion_prediction_flag_l0[part]) {
    *ref = il->ref_idx[(y / 8) * 2 + x / 8];
    if (*ref < 0) return h264_svc_refuse(ctx, "inter-layer motion over an intra reference block");
    const int b = (y / 4) * 4 + x / 4;
    mv[0] = to_mv(il->mv[b][0] + (base_mode ? 0 : mb->mvd_l0[part][sub][0]));
    mv[1] = to_mv(il->mv[b][1] + (base_mode ? 0 : mb->mvd_l0[part][sub][1]));
    return ERROR_SUCCESS;
  }
  int16_t predictor[2];
  h264_pred_luma_motion_vector_slow(ctx->cur_pic, mb, mb_addr, part, sub, predictor, ref);
  mv[0] = to_mv(predictor[0] + mb->mvd_l0[part][sub][0]);
  mv[1] = to_mv(predictor[1] + mb->mvd_l0[part][sub][1]);
  return ERROR_SUCCESS;
}

}  // namespace

void h264_svc_inter_layer_motion(h264_decode_context_t *ctx, int32_t mb_addr, h264_svc_motion_t *out) {
  const h264_svc_state_t &s = ctx->svc;
  const h264_svc_layer_t *ref = s.ref_layer;
  const h264_picture_info_t *rg = h264_svc_layer_geometry(ctx, static_cast<int>(ref - s.layers));
  const h264_picture_info_t &g = ctx->pic_info;
  const int32_t level = ctx->active_sps->level_idc;
  h264_svc_axis_t ax, ay;
  h264_svc_axis_init(&ax, rg->width, s.scaled_ref_layer_width_l, s.scaled_ref_layer_left, level);
  h264_svc_axis_init(&ay, rg->height, s.scaled_ref_layer_height_l, s.scaled_ref_layer_top, level);
  const int x0 = 16 * (mb_addr % g.width_in_mbs), y0 = 16 * (mb_addr / g.width_in_mbs);
  int8_t block_ref[16];
  out->available = 0;
  for (int c = 0; c < 16; c++) {
    const int32_t xr = h264_svc_ref_position(&ax, x0 + 4 * (c % 4) + 1);
    const int32_t yr = h264_svc_ref_position(&ay, y0 + 4 * (c / 4) + 1);
    block_ref[c] = -1;
    out->mv[c][0] = out->mv[c][1] = 0;
    if (xr < 0 || yr < 0 || xr >= rg->width || yr >= rg->height) continue;
    const h264_svc_macroblock_t *r = ref->picture.macroblocks[(yr / 16) * rg->width_in_mbs + xr / 16].svc_mb;
    const int xi = xr % 16, yi = yr % 16;
    block_ref[c] = r->intra ? int8_t{-1} : r->ref_idx[(yi / 8) * 2 + xi / 8];
    if (block_ref[c] < 0) continue;
    out->available++;
    const int b = (yi / 4) * 4 + xi / 4;
    out->mv[c][0] = to_mv(h264_svc_scale_mv(r->mv[b][0], s.scaled_ref_layer_width_l, rg->width));
    out->mv[c][1] = to_mv(h264_svc_scale_mv(r->mv[b][1], s.scaled_ref_layer_height_l, rg->height));
  }
  // Each quadrant takes the index of its top-left block.
  for (int q = 0; q < 4; q++) out->ref_idx[q] = block_ref[(q / 2) * 8 + (q % 2) * 2];
}

error_code h264_svc_predict_inter_layer_motion(h264_decode_context_t *ctx, int32_t mb_addr,
                                               const h264_svc_motion_t *il, const h264_svc_residual_t *residual) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_macroblock_t *mb = &pic->macroblocks[mb_addr];
  if (mb->mb_type == H264_MB_P_INFERRED) {
    // Blocks over intra reference macroblocks would need motion of their own.
    if (il->available != 16) return h264_svc_refuse(ctx, "inferred motion over partly intra reference");
    mb->mb_type = h264_svc_inter_layer_p_type(il->ref_idx, il->mv);
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    for (int8_t &t : mb->sub_mb_type) t = H264_SMB_P_L0_4x4;
  }
  const int type = mb->mb_type;
  if (type < H264_MB_P_L0_16x16 || type >= H264_MB_P_SKIP) return h264_svc_refuse(ctx, "inter-layer motion of this type");
  const int w = pic->pic_info.width_in_mbs;
  const int mb_x = 16 * (mb_addr % w), mb_y = 16 * (mb_addr / w);
  image_t *im = pic->image;
  uint8_t *luma = im->plane[0] + mb_y * im->pitch[0] + mb_x;
  uint8_t *cb = im->plane[1] + (mb_y / 2) * im->pitch[1] + mb_x / 2;
  uint8_t *cr = im->plane[2] + (mb_y / 2) * im->pitch[2] + mb_x / 2;
  const int parts = sub_partitioned(type) ? 4 : h264_num_mb_part_array[type - H264_MB_P_L0_16x16];
  for (int part = 0; part < parts; part++) {
    int px, py;
    h264_inverse_macroblock_partition(part, type, &px, &py);
    const int sub_type = sub_partitioned(type) ? mb->sub_mb_type[part] : -1;
    if (sub_partitioned(type) && (sub_type < 0 || sub_type > H264_SMB_P_L0_4x4))
      return h264_svc_refuse(ctx, "inter-layer motion of this sub-macroblock type");
    const int subs = sub_type >= 0 ? kNumSubMbPartP[sub_type] : 1;
    for (int sub = 0; sub < subs; sub++) {
      int x = px, y = py, pw = kMbPartWidth[type - H264_MB_P_L0_16x16], ph = kMbPartHeight[type - H264_MB_P_L0_16x16];
      if (sub_type >= 0) {
        int sx, sy;
        h264_inverse_sub_macroblock_partition(mb, part, sub, &sx, &sy);
        x += sx;
        y += sy;
        pw = kSubMbPartWidthHeight[sub_type][0];
        ph = kSubMbPartWidthHeight[sub_type][1];
      }
      int16_t mv[2];
      int ref;
      H264_TRY(partition_motion(ctx, mb, mb_addr, part, sub, x, y, il, mv, &ref));
      mb->ref_idx_l0[part] = ref;
      mb->mvd_l0[part][sub][0] = mv[0];
      mb->mvd_l0[part][sub][1] = mv[1];
      h264_pred_inter_partition_internal(pic, mb, part, sub, mb_x, mb_y, x, y, pw, ph, luma, im->pitch[0], cb, cr,
                                         im->pitch[1]);
      h264_fill_part_info(mb, x, y, pw, ph, mv, ref, 1);
    }
  }
  const h264_decode_info_t *info = mb->decode_info;
  if (residual) {
    uint8_t *const planes[3] = {luma, cb, cr};
    const int pitches[3] = {im->pitch[0], im->pitch[1], im->pitch[2]};
    h264_svc_add_residual(residual, planes, pitches);
  } else if (!info->coeffs_zeroed) {
    h264_transform_decode_4x4_common(info->blocks, luma, im->pitch[0], luma, im->pitch[0], mb->total_coeff, 16,
                                     H264_BLOCKS_LUMA, nullptr, mb->qp_y);
    h264_transform_decode_chroma(mb, cb, cr, im->pitch[1], cb, cr, im->pitch[1]);
  }
  ctx->macroblocks_decoded++;
  h264_free_macroblock_decode_info(ctx, mb);
  return ERROR_SUCCESS;
}
