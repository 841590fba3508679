// The scalable NAL unit header extension, prefix units, and the scalable
// parts of the subset sequence parameter set.

#include "codecs/video/h264/decoder/h264_golomb.h"
#include "codecs/video/h264/svc/h264_svc.h"
#include "codecs/video/h264/svc/h264_svc_units.h"

namespace {

constexpr int32_t kOffsetLimit = 4096;

uint32_t bit(h264_bits_t *r) { return h264_read1(r); }

int32_t max_frame_num(const h264_decode_context_t *ctx) {
  // Before any slice the largest numbering the syntax allows bounds the values.
  return ctx->ref_numbering.max_frame_num > 0 ? ctx->ref_numbering.max_frame_num : 1 << 16;
}

}  // namespace

error_code h264_read_nal_unit_header_svc_extension(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_svc_state_t *svc = &ctx->svc;
  bit(r);  // svc_extension_flag
  h264_svc_state_t in = *svc;
  in.idr_flag = static_cast<int32_t>(bit(r));
  in.priority_id = static_cast<int32_t>(h264_read_bits(r, 6));
  in.no_inter_layer_pred_flag = static_cast<int32_t>(bit(r));
  in.dependency_id = static_cast<int32_t>(h264_read_bits(r, 3));
  in.quality_id = static_cast<int32_t>(h264_read_bits(r, 4));
  in.temporal_id = static_cast<int32_t>(h264_read_bits(r, 3));
  in.use_ref_base_pic_flag = static_cast<int32_t>(bit(r));
  in.discardable_flag = static_cast<int32_t>(bit(r));
  in.output_flag = static_cast<int32_t>(bit(r));
  h264_read_bits(r, 2);  // reserved_three_2bits
  // A refused unit leaves the layers and the last accepted header as they were.
  h264_svc_state_t before = *svc;
  *svc = in;
  error_code rc = h264_svc_select_layer(ctx);
  if (rc != ERROR_SUCCESS) {
    *svc = before;
    return rc;
  }
  if (svc->no_inter_layer_pred_flag < svc->min_no_inter_layer_pred_flag)
    svc->min_no_inter_layer_pred_flag = svc->no_inter_layer_pred_flag;
  ctx->idr_pic_flag = svc->idr_flag;
  return ERROR_SUCCESS;
}

error_code h264_read_dec_ref_base_pic_marking(h264_bits_t *r, h264_decode_context_t *ctx) {
  if (!bit(r)) return ERROR_SUCCESS;  // adaptive_ref_base_pic_marking_mode_flag
  const uint32_t limit = static_cast<uint32_t>(max_frame_num(ctx));
  for (;;) {
    uint32_t op, value;
    H264_TRY(h264_read_ue(ctx, r, "memory_management_control_operation", 2, &op));
    if (op == 0) return ERROR_SUCCESS;
    if (op == 1) H264_TRY(h264_read_ue(ctx, r, "abs_diff_pic_num_minus1", limit - 1, &value));
    if (op == 2) H264_TRY(h264_read_ue(ctx, r, "long_term_pic_num", limit, &value));
    if (r->overrun) {
      H264_PARSE_LOG(ctx, "H264 bitstream parsing failed: went past end of buffer.");
      return ERROR_SYNTAX;
    }
  }
}

error_code h264_read_prefix_nal_unit_rbsp(h264_bits_t *r, h264_decode_context_t *ctx) {
  if (ctx->nal_ref_idc == 0) return ERROR_SUCCESS;
  h264_svc_state_t *svc = &ctx->svc;
  svc->cur_layer->store_ref_base_pic_flag = static_cast<int32_t>(bit(r));
  if ((svc->cur_layer->store_ref_base_pic_flag || svc->use_ref_base_pic_flag) && !svc->idr_flag)
    H264_TRY(h264_read_dec_ref_base_pic_marking(r, ctx));
  bit(r);  // additional_prefix_nal_unit_extension_flag: its data are not read
  return ERROR_SUCCESS;
}

error_code h264_read_seq_parameter_set_svc_extension(h264_bits_t *r, h264_decode_context_t *ctx,
                                                     int chroma_array_type) {
  h264_svc_state_t *svc = &ctx->svc;
  svc->inter_layer_deblocking_filter_control_present_flag = static_cast<int32_t>(bit(r));
  svc->extended_spatial_scalability_idc = static_cast<int32_t>(h264_read_bits(r, 2));
  if (chroma_array_type == 1 || chroma_array_type == 2) bit(r);  // chroma_phase_x_plus1_flag
  if (chroma_array_type == 1) h264_read_bits(r, 2);               // chroma_phase_y_plus1
  svc->seq_scaled_ref_layer_left_offset = 0;
  svc->seq_scaled_ref_layer_top_offset = 0;
  svc->seq_scaled_ref_layer_right_offset = 0;
  svc->seq_scaled_ref_layer_bottom_offset = 0;
  if (svc->extended_spatial_scalability_idc == 1) {
    if (chroma_array_type > 0) h264_read_bits(r, 3);  // the reference layer's chroma phases
    H264_TRY(h264_read_se(ctx, r, "seq_scaled_ref_layer_left_offset", -kOffsetLimit, kOffsetLimit,
                          &svc->seq_scaled_ref_layer_left_offset));
    H264_TRY(h264_read_se(ctx, r, "seq_scaled_ref_layer_top_offset", -kOffsetLimit, kOffsetLimit,
                          &svc->seq_scaled_ref_layer_top_offset));
    H264_TRY(h264_read_se(ctx, r, "seq_scaled_ref_layer_right_offset", -kOffsetLimit, kOffsetLimit,
                          &svc->seq_scaled_ref_layer_right_offset));
    H264_TRY(h264_read_se(ctx, r, "seq_scaled_ref_layer_bottom_offset", -kOffsetLimit,
                          kOffsetLimit, &svc->seq_scaled_ref_layer_bottom_offset));
  }
  svc->adaptive_tcoeff_level_prediction_flag = 0;
  if (bit(r))  // seq_tcoeff_level_prediction_flag
    svc->adaptive_tcoeff_level_prediction_flag = static_cast<int32_t>(bit(r));
  svc->slice_header_restriction_flag = static_cast<int32_t>(bit(r));
  return ERROR_SUCCESS;
}

error_code h264_read_svc_vui_parameters_extension(h264_bits_t *r, h264_decode_context_t *ctx) {
  uint32_t entries;
  // Nothing of the entries is used: they are not read.
  return h264_read_ue(ctx, r, "num_layers_minus1", 65535, &entries);
}

error_code h264_read_subset_seq_parameter_set_rbsp(h264_bits_t *r, h264_decode_context_t *ctx,
                                                   int *new_picture) {
  // The SPS reader writes into the ordinary table and the picture geometry;
  // both are put back, the set moving to the subset table.
  h264_bits_t peek = *r;
  h264_read_bits(&peek, 24);
  uint32_t id;
  H264_TRY(h264_read_ue(ctx, &peek, "seq_parameter_set_id", H264_MAX_SPS - 1, &id));
  const h264_sps_t ordinary = ctx->sps[id];
  const h264_picture_info_t info = ctx->pic_info;
  int read_id = -1;
  error_code rc = h264_read_seq_parameter_set_data(r, ctx, new_picture, &read_id);
  h264_sps_t *subset = &ctx->svc.subset_sps[id];
  *subset = ctx->sps[id];
  ctx->sps[id] = ordinary;
  ctx->pic_info = info;
  if (rc != ERROR_SUCCESS) {
    subset->valid = 0;
    return rc;
  }
  // Layers above the base recompute their geometry from the new set.
  for (int i = 1; i < H264_SVC_MAX_LAYERS && ctx->svc.memory_set; i++) {
    h264_picture_info_t *layer_info =
        i == ctx->svc.live_layer_index ? &ctx->pic_info : &ctx->svc.layers[i].saved.pic_info;
    if (layer_info->sps_id == static_cast<int32_t>(id)) layer_info->sps_id = -1;
  }
  if (subset->profile_idc != 83 && subset->profile_idc != 86) return ERROR_SUCCESS;
  int chroma_array_type = subset->separate_colour_plane_flag ? 0 : subset->chroma_format_idc;
  error_code ext = h264_read_seq_parameter_set_svc_extension(r, ctx, chroma_array_type);
  if (ext == ERROR_SUCCESS && bit(r)) ext = h264_read_svc_vui_parameters_extension(r, ctx);
  if (ext != ERROR_SUCCESS) subset->valid = 0;
  return ext;
}

error_code h264_svc_enter_unit(h264_bits_t *r, h264_decode_context_t *ctx) {
  const bool first = !ctx->svc.memory_set;
  H264_TRY(h264_svc_init_memory(ctx));
  if (first) h264_svc_prepare_layer_pool(ctx);
  H264_TRY(h264_read_nal_unit_header_svc_extension(r, ctx));
  h264_svc_switch_parse_state(ctx, ctx->svc.cur_layer_index);
  ctx->svc.cur_layer->last_unit_serial = ++ctx->svc.unit_serial;
  return ERROR_SUCCESS;
}

error_code h264_svc_read_prefix_nal_unit(h264_bits_t *r, h264_decode_context_t *ctx) {
  H264_TRY(h264_svc_enter_unit(r, ctx));
  return h264_read_prefix_nal_unit_rbsp(r, ctx);
}
