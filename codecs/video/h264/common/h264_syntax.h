#pragma once
// Parameter-set and slice records as the decoder reads them and the
// encoder's writer emits them.

#include <cstdint>

struct h264_sps_t {
  int32_t profile_idc;
  int32_t constraint_set_flags;
  int32_t level_idc;
  int32_t seq_parameter_set_id;
  int32_t chroma_format_idc;
  int32_t separate_colour_plane_flag;
  int32_t bit_depth_luma_minus8;
  int32_t bit_depth_chroma_minus8;
  int32_t qpprime_y_zero_transform_bypass_flag;
  int32_t seq_scaling_matrix_present_flag;
  int32_t log2_max_frame_num_minus4;
  int32_t pic_order_cnt_type;
  int32_t log2_max_pic_order_cnt_lsb_minus4;
  int32_t delta_pic_order_always_zero_flag;
  int32_t num_ref_frames;
  int32_t pic_width_in_mbs_minus1;
  int32_t pic_height_in_map_units_minus1;
  int32_t frame_mbs_only_flag;
  int32_t mb_adaptive_frame_field_flag;
  int32_t direct_8x8_inference_flag;
  int32_t frame_cropping_flag;
  int32_t frame_crop_left_offset;
  int32_t frame_crop_right_offset;
  int32_t frame_crop_top_offset;
  int32_t frame_crop_bottom_offset;
  int32_t valid;
};

struct h264_pps_t {
  int32_t pic_parameter_set_id;
  int32_t seq_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t num_slice_groups_minus1;
  int32_t slice_group_map_type;
  int32_t num_ref_idx_l0_default_active_minus1;
  int32_t num_ref_idx_l1_default_active_minus1;
  int32_t weighted_pred_flag;
  int32_t weighted_bipred_idc;
  int32_t pic_init_qp_minus26;
  int32_t pic_init_qs_minus26;
  int32_t chroma_qp_index_offset;
  int32_t second_chroma_qp_index_offset;
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t redundant_pic_cnt_present_flag;
  int32_t transform_8x8_mode_flag;
  int32_t bottom_field_pic_order_in_frame_present_flag;
  int32_t valid;
};

struct h264_picture_info_t {
  int32_t sps_id;
  int32_t width;
  int32_t height;
  int32_t chroma_width;
  int32_t chroma_height;
  int32_t width_in_mbs;
  int32_t width_in_mbs_reciprocal;
  int32_t height_in_mbs;
  int32_t size_in_mbs;
  int32_t mb_width_c;
  int32_t mb_height_c;
  int32_t chroma_shift_x;
  int32_t chroma_shift_y;
  int32_t chroma_array_type;
  int32_t bit_depth_chroma_minus8;
  int32_t bit_depth_luma_minus8;
  int32_t crop_left;
  int32_t crop_right;
  int32_t crop_top;
  int32_t crop_bottom;
};
