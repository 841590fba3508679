#include "codecs/video/h264/decoder/h264_golomb.h"

#define FAIL_UNSUPPORTED(ctx, ...)  \
  do {                              \
    H264_PARSE_LOG(ctx, __VA_ARGS__); \
    return ERROR_NOT_SUPPORTED;     \
  } while (0)

static error_code ue_into(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                          uint32_t max, int32_t *out) {
  uint32_t v;
  H264_TRY(h264_read_ue(ctx, r, name, max, &v));
  *out = static_cast<int32_t>(v);
  return ERROR_SUCCESS;
}

static error_code skip_ue(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                          uint32_t max) {
  uint32_t v;
  return h264_read_ue(ctx, r, name, max, &v);
}

static error_code skip_se(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                          int32_t min, int32_t max) {
  int32_t v;
  return h264_read_se(ctx, r, name, min, max, &v);
}

static bool has_chroma_format_syntax(int profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
      return true;
    default:
      return false;
  }
}

static error_code read_chroma_format(h264_decode_context_t *ctx, h264_bits_t *r, h264_sps_t *sps) {
  H264_TRY(ue_into(ctx, r, "chroma_format_idc", 3, &sps->chroma_format_idc));
  if (sps->chroma_format_idc != 1)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: chroma format idc is not equal to 1 (got %d).",
                     sps->chroma_format_idc);
  H264_TRY(ue_into(ctx, r, "bit_depth_luma_minus8", 6, &sps->bit_depth_luma_minus8));
  if (sps->bit_depth_luma_minus8 != 0)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: bit_depth_luma_minus8 %d not supported.",
                     sps->bit_depth_luma_minus8);
  H264_TRY(ue_into(ctx, r, "bit_depth_chroma_minus8", 6, &sps->bit_depth_chroma_minus8));
  if (sps->bit_depth_chroma_minus8 != 0)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: bit_depth_chroma_minus8 %d not supported.",
                     sps->bit_depth_chroma_minus8);
  sps->qpprime_y_zero_transform_bypass_flag = static_cast<int32_t>(h264_read1(r));
  if (sps->qpprime_y_zero_transform_bypass_flag)
    FAIL_UNSUPPORTED(ctx,
                     "H264 bitstream parsing failed: qpprime_y_zero_transform_bypass_flag not supported.");
  sps->seq_scaling_matrix_present_flag = static_cast<int32_t>(h264_read1(r));
  if (sps->seq_scaling_matrix_present_flag)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: seq_scaling_matrix_present_flag not supported.");
  return ERROR_SUCCESS;
}

static constexpr int32_t kPocLimit = 1073741824;

static error_code read_pic_order_cnt(h264_decode_context_t *ctx, h264_bits_t *r, h264_sps_t *sps) {
  H264_TRY(ue_into(ctx, r, "pic_order_cnt_type", 2, &sps->pic_order_cnt_type));
  if (sps->pic_order_cnt_type == 0)
    return ue_into(ctx, r, "log2_max_pic_order_cnt_lsb_minus4", 12,
                   &sps->log2_max_pic_order_cnt_lsb_minus4);
  if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = static_cast<int32_t>(h264_read1(r));
    H264_TRY(skip_se(ctx, r, "offset_for_non_ref_pic", -kPocLimit, kPocLimit));
    H264_TRY(skip_se(ctx, r, "offset_for_top_to_bottom_field", -kPocLimit, kPocLimit));
    int32_t cycle;
    H264_TRY(ue_into(ctx, r, "num_ref_frames_in_pic_order_cnt_cycle", 255, &cycle));
    for (int32_t i = 0; i < cycle; i++)
      H264_TRY(skip_se(ctx, r, "offset_for_ref_frame", -kPocLimit, kPocLimit));
  }
  return ERROR_SUCCESS;
}

error_code h264_read_seq_parameter_set_data(h264_bits_t *r, h264_decode_context_t *ctx, int *,
                                            int *out_id) {
  int32_t profile = static_cast<int32_t>(h264_read_bits(r, 8));
  int32_t flags = static_cast<int32_t>(h264_read_bits(r, 4));
  h264_read_bits(r, 4);
  int32_t level = static_cast<int32_t>(h264_read_bits(r, 8));
  int32_t id;
  H264_TRY(ue_into(ctx, r, "seq_parameter_set_id", H264_MAX_SPS - 1, &id));
  if (out_id) *out_id = id;
  h264_sps_t *sps = &ctx->sps[id];
  sps->valid = 0;
  sps->profile_idc = profile;
  sps->constraint_set_flags = flags;
  sps->level_idc = level;
  sps->seq_parameter_set_id = id;
  if (has_chroma_format_syntax(profile))
    H264_TRY(read_chroma_format(ctx, r, sps));
  else
    sps->chroma_format_idc = 1;
  H264_TRY(ue_into(ctx, r, "log2_max_frame_num_minus4", 12, &sps->log2_max_frame_num_minus4));
  H264_TRY(read_pic_order_cnt(ctx, r, sps));
  H264_TRY(ue_into(ctx, r, "num_ref_frames", 16, &sps->num_ref_frames));
  if (sps->num_ref_frames > ctx->num_ref_images)
    FAIL_UNSUPPORTED(ctx,
                     "H264 bitstream parsing failed: too many reference frames specified (%d), more "
                     "than we have allocated memory for (%d).",
                     sps->num_ref_frames, ctx->num_ref_images);
  h264_read1(r);  // gaps_in_frame_num_value_allowed_flag: gaps are always handled
  H264_TRY(ue_into(ctx, r, "pic_width_in_mbs_minus1", 255, &sps->pic_width_in_mbs_minus1));
  H264_TRY(
      ue_into(ctx, r, "pic_height_in_map_units_minus1", 255, &sps->pic_height_in_map_units_minus1));
  sps->frame_mbs_only_flag = static_cast<int32_t>(h264_read1(r));
  if (!sps->frame_mbs_only_flag)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: frame_mbs_only_flag not supported.");
  sps->direct_8x8_inference_flag = static_cast<int32_t>(h264_read1(r));
  sps->frame_cropping_flag = static_cast<int32_t>(h264_read1(r));
  if (sps->frame_cropping_flag) {
    H264_TRY(ue_into(ctx, r, "frame_crop_left_offset", 4095, &sps->frame_crop_left_offset));
    H264_TRY(ue_into(ctx, r, "frame_crop_right_offset", 4095, &sps->frame_crop_right_offset));
    H264_TRY(ue_into(ctx, r, "frame_crop_top_offset", 4095, &sps->frame_crop_top_offset));
    H264_TRY(ue_into(ctx, r, "frame_crop_bottom_offset", 4095, &sps->frame_crop_bottom_offset));
  }
  if (h264_read1(r)) H264_TRY(h264_read_vui_parameters(r, ctx));
  H264_TRY(h264_calculate_picture_info(ctx, sps, &ctx->pic_info));
  sps->valid = 1;
  h264_check_picture_size(ctx, sps);
  return ERROR_SUCCESS;
}

error_code h264_read_seq_parameter_set_rbsp(h264_bits_t *r, h264_decode_context_t *ctx,
                                            int *new_picture) {
  return h264_read_seq_parameter_set_data(r, ctx, new_picture, nullptr);
}

static const int32_t kSampleAspect[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

static error_code read_aspect_ratio(h264_bits_t *r, h264_decode_context_t *ctx) {
  uint32_t idc = h264_read_bits(r, 8);
  if (idc == 255) {
    ctx->sar_width = static_cast<int32_t>(h264_read_bits(r, 16));
    ctx->sar_height = static_cast<int32_t>(h264_read_bits(r, 16));
  } else if (idc <= 16) {
    ctx->sar_width = kSampleAspect[idc][0];
    ctx->sar_height = kSampleAspect[idc][1];
  } else {
    H264_PARSE_LOG(ctx,
                   "H264 bitstream parsing warning: invalid aspect_ratio_idc, %d is in reserved range.",
                   static_cast<int>(idc));
    return ERROR_SYNTAX;
  }
  return ERROR_SUCCESS;
}

static error_code read_bitstream_restriction(h264_bits_t *r, h264_decode_context_t *ctx) {
  h264_read1(r);  // motion_vectors_over_pic_boundaries_flag
  H264_TRY(skip_ue(ctx, r, "max_bytes_per_pic_denom", 16));
  H264_TRY(skip_ue(ctx, r, "max_bits_per_mb_denom", 16));
  H264_TRY(skip_ue(ctx, r, "log2_max_mv_length_horizontal", 16));
  H264_TRY(skip_ue(ctx, r, "log2_max_mb_length_vertical", 16));
  int32_t reorder, buffering;
  H264_TRY(ue_into(ctx, r, "num_reorder_frames", 16, &reorder));
  H264_TRY(ue_into(ctx, r, "max_dec_frame_buffering", 69120, &buffering));
  if (reorder > buffering) {
    H264_PARSE_LOG(ctx,
                   "H264 bitstream parsing failed: invalid num_reorder_frames (%d) and "
                   "max_dec_frame_buffering (%d) combination.",
                   reorder, buffering);
    return ERROR_SYNTAX;
  }
  return ERROR_SUCCESS;
}

error_code h264_read_vui_parameters(h264_bits_t *r, h264_decode_context_t *ctx) {
  if (h264_read1(r)) H264_TRY(read_aspect_ratio(r, ctx));
  if (h264_read1(r))
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: overscan_info_present_flag not supported.");
  if (h264_read1(r)) {
    h264_read_bits(r, 4);  // video_format, video_full_range_flag
    if (h264_read1(r)) h264_read_bits(r, 24);
  }
  if (h264_read1(r)) {
    H264_TRY(skip_ue(ctx, r, "chroma_sample_loc_type_top_field", 5));
    H264_TRY(skip_ue(ctx, r, "chroma_sample_loc_type_bottom_field", 5));
  }
  if (h264_read1(r)) {
    h264_read_bits(r, 32);
    h264_read_bits(r, 32);
    h264_read1(r);
  }
  uint32_t nal_hrd = h264_read1(r);
  // A failing HRD leaves the reader where it stopped; the VUI goes on from there.
  if (nal_hrd) h264_read_vui_hrd_parameters(r, ctx);
  uint32_t vcl_hrd = h264_read1(r);
  if (vcl_hrd) h264_read_vui_hrd_parameters(r, ctx);
  if (nal_hrd || vcl_hrd) h264_read1(r);  // low_delay_hrd_flag
  h264_read1(r);                          // pic_struct_present_flag
  if (!h264_read1(r)) return ERROR_SUCCESS;
  return read_bitstream_restriction(r, ctx);
}

error_code h264_read_vui_hrd_parameters(h264_bits_t *r, h264_decode_context_t *ctx) {
  int32_t cpb_cnt_minus1;
  H264_TRY(ue_into(ctx, r, "cpb_cnt_minus1", 31, &cpb_cnt_minus1));
  h264_read_bits(r, 8);
  for (int32_t i = 0; i <= cpb_cnt_minus1; i++) {
    H264_TRY(skip_ue(ctx, r, "bit_rate_value_minus1", 1073741824));
    H264_TRY(skip_ue(ctx, r, "cpb_size_value_minus1", 1073741824));
    h264_read1(r);
  }
  h264_read_bits(r, 20);
  return ERROR_SUCCESS;
}

error_code h264_calculate_picture_info(h264_decode_context_t *ctx, const h264_sps_t *sps,
                                       h264_picture_info_t *info) {
  info->sps_id = -1;
  int32_t chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
  if (chroma_array_type != 1) {
    H264_PARSE_LOG(ctx, "H264 chroma array type is not 1.");
    return ERROR_NOT_SUPPORTED;
  }
  info->chroma_array_type = 1;
  info->mb_width_c = 8;
  info->mb_height_c = 8;
  info->chroma_shift_x = 1;
  info->chroma_shift_y = 1;
  int32_t width_in_mbs = sps->pic_width_in_mbs_minus1 + 1;
  info->width_in_mbs = width_in_mbs;
  info->width_in_mbs_reciprocal = (sps->pic_width_in_mbs_minus1 + (1 << 23)) / width_in_mbs;
  info->width = 16 * width_in_mbs;
  if (width_in_mbs > 240) {
    H264_PARSE_LOG(ctx, "H264 picture width too large.");
    return ERROR_NOT_SUPPORTED;
  }
  info->chroma_width = 8 * width_in_mbs;
  int32_t height_in_mbs = (2 - sps->frame_mbs_only_flag) * (sps->pic_height_in_map_units_minus1 + 1);
  int32_t size_in_mbs = width_in_mbs * height_in_mbs;
  info->height_in_mbs = height_in_mbs;
  info->size_in_mbs = size_in_mbs;
  if (height_in_mbs > 135) {
    H264_PARSE_LOG(ctx, "H264 picture height (%d mbs) too large.", height_in_mbs);
    return ERROR_NOT_SUPPORTED;
  }
  if (size_in_mbs > ctx->max_macroblocks) {
    H264_PARSE_LOG(ctx, "H264 picture size is too big (%d mbs)", size_in_mbs);
    return ERROR_NOT_SUPPORTED;
  }
  int32_t crop_unit_y = 2 * (2 - sps->frame_mbs_only_flag);
  bool crop = sps->frame_cropping_flag != 0;
  info->crop_left = crop ? 2 * sps->frame_crop_left_offset : 0;
  info->crop_right = crop ? 2 * sps->frame_crop_right_offset : 0;
  info->crop_top = crop ? crop_unit_y * sps->frame_crop_top_offset : 0;
  info->crop_bottom = crop ? crop_unit_y * sps->frame_crop_bottom_offset : 0;
  info->height = 16 * height_in_mbs;
  info->chroma_height = height_in_mbs * info->mb_height_c;
  info->bit_depth_luma_minus8 = sps->bit_depth_luma_minus8;
  info->bit_depth_chroma_minus8 = sps->bit_depth_chroma_minus8;
  info->sps_id = sps->seq_parameter_set_id;
  return ERROR_SUCCESS;
}

void h264_check_picture_size(h264_decode_context_t *ctx, h264_sps_t *sps) {
  const h264_picture_info_t &info = ctx->pic_info;
  if (info.width <= ctx->max_width && info.height <= ctx->max_height) return;
  sps->valid = 0;
  QZ_LOG_RATELIMIT(&ctx->size_log_limit, DEBUG_VIDEO, DEBUG_LEVEL_WARNING,
                   "Image resolution %dx%d bigger than maximum configured %dx%d from level %d.%d!",
                   info.width, info.height, ctx->max_width, ctx->max_height, ctx->level / 10,
                   ctx->level % 10);
}

static error_code read_qp_offset(h264_decode_context_t *ctx, h264_bits_t *r, const char *name,
                                 int32_t *out) {
  return h264_read_se(ctx, r, name, -26, 25, out);
}

error_code h264_read_picture_parameter_set_rbsp(h264_bits_t *r, h264_decode_context_t *ctx) {
  int32_t id;
  H264_TRY(ue_into(ctx, r, "pic_parameter_set_id", H264_MAX_PPS - 1, &id));
  h264_pps_t *pps = &ctx->pps[id];
  pps->pic_parameter_set_id = id;
  pps->valid = 0;
  H264_TRY(ue_into(ctx, r, "seq_parameter_set_id", H264_MAX_SPS - 1, &pps->seq_parameter_set_id));
  pps->entropy_coding_mode_flag = static_cast<int32_t>(h264_read1(r));
  pps->bottom_field_pic_order_in_frame_present_flag = static_cast<int32_t>(h264_read1(r));
  H264_TRY(ue_into(ctx, r, "num_slice_groups_minus1", 7, &pps->num_slice_groups_minus1));
  if (pps->num_slice_groups_minus1 != 0)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: num_slice_groups_minus1 > 0 not supported.");
  H264_TRY(ue_into(ctx, r, "num_ref_idx_l0_active_minus1", 31,
                   &pps->num_ref_idx_l0_default_active_minus1));
  if (pps->num_ref_idx_l0_default_active_minus1 > 15)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: num_ref_idx_l0_active_minus1 %d unsupported.",
                     pps->num_ref_idx_l0_default_active_minus1);
  H264_TRY(ue_into(ctx, r, "num_ref_idx_l1_active_minus1", 31,
                   &pps->num_ref_idx_l1_default_active_minus1));
  if (pps->num_ref_idx_l1_default_active_minus1 > 1)
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: num_ref_idx_l1_active_minus1 %d unsupported.",
                     pps->num_ref_idx_l1_default_active_minus1);
  pps->weighted_pred_flag = static_cast<int32_t>(h264_read1(r));
  pps->weighted_bipred_idc = static_cast<int32_t>(h264_read_bits(r, 2));
  H264_TRY(read_qp_offset(ctx, r, "pic_init_qp_minus26", &pps->pic_init_qp_minus26));
  H264_TRY(read_qp_offset(ctx, r, "pic_init_qs_minus26", &pps->pic_init_qs_minus26));
  H264_TRY(read_qp_offset(ctx, r, "chroma_qp_index_offset", &pps->chroma_qp_index_offset));
  pps->deblocking_filter_control_present_flag = static_cast<int32_t>(h264_read1(r));
  pps->constrained_intra_pred_flag = static_cast<int32_t>(h264_read1(r));
  pps->redundant_pic_cnt_present_flag = static_cast<int32_t>(h264_read1(r));
  if (!h264_more_rbsp_data(r)) {
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
    pps->valid = 1;
    return ERROR_SUCCESS;
  }
  pps->transform_8x8_mode_flag = static_cast<int32_t>(h264_read1(r));
  if (h264_read1(r))
    FAIL_UNSUPPORTED(ctx, "H264 bitstream parsing failed: pic_scaling_matrix_present_flag not supported.");
  H264_TRY(read_qp_offset(ctx, r, "second_chroma_qp_index_offset",
                          &pps->second_chroma_qp_index_offset));
  pps->valid = 1;
  return ERROR_SUCCESS;
}
