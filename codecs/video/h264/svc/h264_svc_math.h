#pragma once
// The arithmetic of inter-layer prediction: where a current-layer sample
// lies in the reference layer, how reference vectors scale, the inter-layer
// macroblock type, coefficient scaling and refinement, residual transforms
// and the resampling filters. Pure functions on small arrays.

#include <cstdint>

// One direction of one component of the reference-layer mapping.
struct h264_svc_axis_t {
  int32_t shift;
  int64_t scale;
  int64_t add;
  int32_t offset;  // the scaled window's first sample in the current layer
};

// ref_size reference samples shown as scaled_size (> 0) samples from `offset` on.
void h264_svc_axis_init(h264_svc_axis_t *a, int32_t ref_size, int32_t scaled_size, int32_t offset,
                        int32_t level_idc);
// The reference sample a current-layer luma sample falls in (xRef).
int32_t h264_svc_ref_position(const h264_svc_axis_t *a, int32_t x);
// The reference position in 1/16 sample used for resampling (xRef16).
int32_t h264_svc_ref_position16(const h264_svc_axis_t *a, int32_t x);
// A reference-layer vector component in the current layer.
int32_t h264_svc_scale_mv(int32_t mv, int32_t scaled_size, int32_t ref_size);
// The inter-layer type of a P macroblock from its 16 4x4 blocks' list-0
// indices (by quadrant of each block) and vectors, in raster block order.
int h264_svc_inter_layer_p_type(const int8_t ref_idx[4], const int16_t mv[16][2]);
// The predicted Intra_4x4 mode from the neighbours' modes, -1 when the
// neighbour is missing or not intra.
int h264_svc_predicted_intra4x4_mode(int left, int up);

// Coefficients, raster order within a 4x4 block.
void h264_svc_scale_4x4(const int32_t levels[16], int qp, bool keep_dc, int32_t out[16]);
void h264_svc_hadamard_4x4(const int32_t c[16], int32_t f[16]);
void h264_scale_intra_dc_16x16(int qp, const int32_t f[16], int32_t dc[16]);
void h264_chroma_dc_hadamard_2x2(const int32_t c[4], int32_t f[4]);
void h264_inverse_integer_transform_svc(const int32_t d[16], int32_t r[16]);
// Layer levels added to the kept ones; tcoeff_level_prediction_flag 1
// rescales the sum, 0 adds this layer's scaling to the kept scaled values.
void h264_svc_refine_4x4(const int32_t levels[16], int qp, bool level_prediction, int16_t kept_levels[16],
                         int32_t scaled[16]);
// LevelScale4x4(qP mod 6, 0, 0) << (qP / 6): a chroma DC level's scaling
// before its 2x2 transform and final shift by 5.
int32_t h264_svc_chroma_dc_scale(int qp);
// A new residual sample onto the carried one.
int16_t h264_svc_accumulate_residual(int32_t carried, int32_t sample);

// Resampling filters: luma intra 4-tap by phase, and the two residual
// blends that never mix samples of different transform blocks.
int32_t h264_svc_intra_filter(const int32_t s[4], int phase);
const int32_t *h264_svc_intra_filter_taps(int phase);  // its four weights
int32_t h264_svc_residual_blend_h(int32_t a, int32_t b, bool same_block, int phase);
int32_t h264_svc_residual_blend_v(int32_t t, int32_t u, bool same_block, int phase);
