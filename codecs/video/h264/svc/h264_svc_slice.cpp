// The slice header and slice layer in scalable extension.

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/decoder/h264_slice_header_parts.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_units.h"

namespace {

constexpr int32_t kOffsetLimit = 4096;

uint32_t bit(h264_bits_t *r) { return h264_read1(r); }

// A new layer picture has no image to conceal into: its parse restarts at 0.
void start_layer_picture(h264_decode_context_t *ctx, h264_svc_layer_t *layer) {
  ctx->last_decoded_mb = -1;
  ctx->curr_mb_addr = 0;
  layer->prev_picture_serial = layer->picture_serial;
  layer->picture_serial = ctx->svc.unit_serial;
}

error_code read_offsets(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_svc_state_t *s = &ctx->svc;
  H264_TRY(h264_read_se(ctx, r, "scaled_ref_layer_left_offset", -kOffsetLimit, kOffsetLimit,
                        &s->scaled_ref_layer_left_offset));
  H264_TRY(h264_read_se(ctx, r, "scaled_ref_layer_top_offset", -kOffsetLimit, kOffsetLimit,
                        &s->scaled_ref_layer_top_offset));
  H264_TRY(h264_read_se(ctx, r, "scaled_ref_layer_right_offset", -kOffsetLimit, kOffsetLimit,
                        &s->scaled_ref_layer_right_offset));
  return h264_read_se(ctx, r, "scaled_ref_layer_bottom_offset", -kOffsetLimit, kOffsetLimit,
                      &s->scaled_ref_layer_bottom_offset);
}

// Reference lists, weights and marking: only the first quality level has them.
error_code read_reference_part(h264_bits_t *r, h264_decode_context_t *ctx,
                               h264_slice_header_t *slice, bool p_slice) {
  h264_svc_state_t *s = &ctx->svc;
  h264_svc_layer_t *layer = s->cur_layer;
  if (p_slice) H264_TRY(h264_read_num_ref_idx(r, ctx, slice));
  h264_svc_number_layer_refs(ctx, layer);
  h264_initialise_ref_pic_lists(&layer->refs, ctx->slice_type, slice);
  if (p_slice) H264_TRY(h264_read_ref_pic_list_modification(r, ctx, &layer->refs, slice));
  h264_finalise_ref_pic_lists(&layer->refs, slice);
  if (ctx->nal_ref_idc == 0) return ERROR_SUCCESS;
  H264_TRY(h264_read_dec_ref_pic_marking(r, ctx));
  if (s->slice_header_restriction_flag) return ERROR_SUCCESS;
  layer->store_ref_base_pic_flag = static_cast<int32_t>(bit(r));
  if ((layer->store_ref_base_pic_flag || s->use_ref_base_pic_flag) && !s->idr_flag)
    H264_TRY(h264_read_dec_ref_base_pic_marking(r, ctx));
  return ERROR_SUCCESS;
}

// The inter-layer part after the deblocking fields.
error_code read_inter_layer_part(h264_bits_t *r, h264_decode_context_t *ctx,
                                 h264_slice_header_t *slice, int *slice_skip_flag) {
  h264_svc_state_t *s = &ctx->svc;
  s->scaled_ref_layer_left_offset = 0;
  s->scaled_ref_layer_top_offset = 0;
  s->scaled_ref_layer_right_offset = 0;
  s->scaled_ref_layer_bottom_offset = 0;
  s->constrained_intra_resampling_flag = 0;
  if (s->quality_id > 0) {
    s->ref_layer_dq_id = (s->dependency_id << 4) + s->quality_id - 1;
  } else {
    s->scaled_ref_layer_left_offset = s->seq_scaled_ref_layer_left_offset;
    s->scaled_ref_layer_top_offset = s->seq_scaled_ref_layer_top_offset;
    s->scaled_ref_layer_right_offset = s->seq_scaled_ref_layer_right_offset;
    s->scaled_ref_layer_bottom_offset = s->seq_scaled_ref_layer_bottom_offset;
    if (!s->no_inter_layer_pred_flag) {
      uint32_t v;
      H264_TRY(h264_read_ue(ctx, r, "ref_layer_dq_id", 65535, &v));
      s->ref_layer_dq_id = static_cast<int32_t>(v);
      if (s->inter_layer_deblocking_filter_control_present_flag) {
        H264_TRY(h264_read_ue(ctx, r, "disable_inter_layer_deblocking_filter_idc", 6, &v));
        if (v != 1) {
          int32_t ignored;
          H264_TRY(h264_read_se(ctx, r, "inter_layer_slice_alpha_c0_offset_div2", -6, 6, &ignored));
          H264_TRY(h264_read_se(ctx, r, "inter_layer_slice_beta_offset_div2", -6, 6, &ignored));
        }
      }
      s->constrained_intra_resampling_flag = static_cast<int32_t>(bit(r));
      if (s->extended_spatial_scalability_idc == 2) {
        if (ctx->pic_info.chroma_array_type > 0) h264_read_bits(r, 3);  // chroma phases
        H264_TRY(read_offsets(r, ctx));
      }
    }
  }
  if (s->no_inter_layer_pred_flag) s->ref_layer_dq_id = -1;

  *slice_skip_flag = 0;
  s->adaptive_base_mode_flag = 0;
  s->default_base_mode_flag = 0;
  s->adaptive_motion_prediction_flag = 0;
  s->default_motion_prediction_flag = 0;
  s->adaptive_residual_prediction_flag = 0;
  s->default_residual_prediction_flag = 0;
  s->tcoeff_level_prediction_flag = 0;
  if (!s->no_inter_layer_pred_flag) {
    *slice_skip_flag = static_cast<int>(bit(r));
    if (*slice_skip_flag) {
      uint32_t ignored;
      H264_TRY(h264_read_ue(ctx, r, "num_mbs_in_slice_minus1", 65535, &ignored));
    } else {
      s->adaptive_base_mode_flag = static_cast<int32_t>(bit(r));
      if (!s->adaptive_base_mode_flag) s->default_base_mode_flag = static_cast<int32_t>(bit(r));
      if (!s->default_base_mode_flag) {
        s->adaptive_motion_prediction_flag = static_cast<int32_t>(bit(r));
        if (!s->adaptive_motion_prediction_flag)
          s->default_motion_prediction_flag = static_cast<int32_t>(bit(r));
      }
      s->adaptive_residual_prediction_flag = static_cast<int32_t>(bit(r));
      if (!s->adaptive_residual_prediction_flag)
        s->default_residual_prediction_flag = static_cast<int32_t>(bit(r));
    }
    if (s->adaptive_tcoeff_level_prediction_flag)
      s->tcoeff_level_prediction_flag = static_cast<int32_t>(bit(r));
  }
  slice->tcoeff_level_prediction_flag = s->tcoeff_level_prediction_flag;
  slice->no_inter_layer_pred_flag = s->no_inter_layer_pred_flag;
  s->scan_idx_start = 0;
  s->scan_idx_end = 15;
  if (!s->slice_header_restriction_flag && !*slice_skip_flag) {
    s->scan_idx_start = static_cast<int32_t>(h264_read_bits(r, 4));
    s->scan_idx_end = static_cast<int32_t>(h264_read_bits(r, 4));
  }
  return ERROR_SUCCESS;
}

}  // namespace

error_code h264_read_slice_header_in_scalable_extension(h264_bits_t *r, h264_decode_context_t *ctx,
                                                        int *slice_skip_flag, int64_t timestamp,
                                                        int *new_picture) {
  h264_svc_state_t *s = &ctx->svc;
  h264_svc_layer_t *layer = s->cur_layer;
  // The header goes to the slot of the layer's slice count, or to the first
  // when a new picture begins.
  h264_svc_clear_slices(layer, ctx->slice_count);
  H264_TRY(h264_read_slice_header_start(r, ctx, new_picture, timestamp, s->subset_sps,
                                        &layer->picture));
  if (ctx->slice_count == 0) start_layer_picture(ctx, layer);
  h264_picture_ctx_t *pic = ctx->cur_pic;
  h264_slice_header_t *slice = pic->cur_slice;
  slice->num_ref_idx_l0_active_minus1 = pic->pps.num_ref_idx_l0_default_active_minus1;
  slice->num_ref_idx_l1_active_minus1 = pic->pps.num_ref_idx_l1_default_active_minus1;
  ctx->slice_count++;
  H264_TRY(h264_read_slice_header_p2(r, ctx));
  const bool p_slice = ctx->slice_type == 0;
  // Scalable slices carry no weights this decoder could apply.
  if (pic->pps.weighted_pred_flag && p_slice) {
    H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: weighted prediction not supported.");
    return ERROR_NOT_SUPPORTED;
  }
  if (s->quality_id == 0) {
    H264_TRY(read_reference_part(r, ctx, slice, p_slice));
  } else {
    h264_initialise_ref_pic_lists(&layer->refs, ctx->slice_type, slice);
    h264_finalise_ref_pic_lists(&layer->refs, slice);
  }
  H264_TRY(h264_read_slice_header_tail(r, ctx));
  H264_TRY(read_inter_layer_part(r, ctx, slice, slice_skip_flag));
  return h264_svc_check_reference_layer(ctx);
}

error_code h264_read_slice_layer_in_scalable_extension_rbsp(h264_bits_t *r,
                                                            h264_decode_context_t *ctx,
                                                            uint16_t rtp_sequence,
                                                            int64_t timestamp, int *new_picture) {
  int skip = 0;
  H264_TRY(h264_read_slice_header_in_scalable_extension(r, ctx, &skip, timestamp, new_picture));
  ctx->cur_pic->rtp_sequence = rtp_sequence;
  H264_TRY(h264_svc_setup_layer_picture(ctx));
  // A skipped slice's macroblocks are left to the layer's reconstruction.
  if (skip) return ERROR_SUCCESS;
  return h264_read_slice_data(r, ctx, 1);
}

error_code h264_svc_read_slice(h264_bits_t *r, h264_decode_context_t *ctx, int *new_picture,
                               int64_t timestamp) {
  H264_TRY(h264_svc_enter_unit(r, ctx));
  return h264_read_slice_layer_in_scalable_extension_rbsp(r, ctx, ctx->rtp_sequence, timestamp,
                                                          new_picture);
}
