#pragma once
// What the decoder keeps of scalable streams: the fields of the last
// scalable NAL unit header, subset SPS and slice header (one set per
// decoder, overwritten by each), and the table of the two layers.

#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h264/common/h264_syntax.h"

struct h264_svc_layer_t;
struct image_t;

constexpr int H264_SVC_MAX_LAYERS = 2;

struct h264_svc_state_t {
  // Scalable mode starts with the first unit carrying the header extension
  // and lasts until the decoder is destroyed.
  bool mode;
  void *memory;  // two huge pages
  bool memory_set;
  debug_ratelimit memory_log_limit;
  void *(*page_alloc)(long pages);  // huge_alloc unless a test sets it

  // NAL unit header extension
  int32_t idr_flag;
  int32_t priority_id;
  int32_t no_inter_layer_pred_flag;
  int32_t dependency_id;
  int32_t quality_id;
  int32_t temporal_id;
  int32_t use_ref_base_pic_flag;
  int32_t discardable_flag;
  int32_t output_flag;
  int32_t min_no_inter_layer_pred_flag;

  // Subset sequence parameter sets: scalable slices find their PPS's
  // seq_parameter_set_id here, ordinary slices in the SPS table.
  h264_sps_t subset_sps[32];

  // sequence parameter set extension
  int32_t inter_layer_deblocking_filter_control_present_flag;
  int32_t extended_spatial_scalability_idc;
  int32_t seq_scaled_ref_layer_left_offset;
  int32_t seq_scaled_ref_layer_top_offset;
  int32_t seq_scaled_ref_layer_right_offset;
  int32_t seq_scaled_ref_layer_bottom_offset;
  int32_t adaptive_tcoeff_level_prediction_flag;
  int32_t slice_header_restriction_flag;

  // slice header extension
  int32_t ref_layer_dq_id;
  int32_t constrained_intra_resampling_flag;
  int32_t scaled_ref_layer_left_offset;
  int32_t scaled_ref_layer_top_offset;
  int32_t scaled_ref_layer_right_offset;
  int32_t scaled_ref_layer_bottom_offset;
  int32_t adaptive_base_mode_flag;
  int32_t default_base_mode_flag;
  int32_t adaptive_motion_prediction_flag;
  int32_t default_motion_prediction_flag;
  int32_t adaptive_residual_prediction_flag;
  int32_t default_residual_prediction_flag;
  int32_t tcoeff_level_prediction_flag;
  int32_t scan_idx_start;
  int32_t scan_idx_end;

  // layer table
  h264_svc_layer_t *layers;  // the first of H264_SVC_MAX_LAYERS records
  int32_t dq_ids[H264_SVC_MAX_LAYERS];
  int32_t num_layers;
  int32_t next_dq_id;  // the smallest DQId that opens a new layer
  int32_t newest_dependency_id;
  int32_t cur_dq_id;
  int32_t cur_layer_index;
  h264_svc_layer_t *cur_layer;
  h264_svc_layer_t *ref_layer;
  // The reference layer's picture of this access unit, when it can be read.
  const image_t *ref_picture;
  // The layer whose parsing state the decode context holds now.
  int32_t live_layer_index;
  // Counts scalable units; tells whether a reference layer was read in
  // the current access unit.
  uint64_t unit_serial;

  int32_t cropping_change_flag;
  int32_t spatial_resolution_change_flag;
  int32_t resampling_path;
  int32_t scaled_ref_layer_left;
  int32_t scaled_ref_layer_right;
  int32_t scaled_ref_layer_top;
  int32_t scaled_ref_layer_bottom;
  int32_t scaled_ref_layer_width_l;
  int32_t scaled_ref_layer_height_l;
  int32_t scaled_ref_layer_width_c;
  int32_t scaled_ref_layer_height_c;
};
