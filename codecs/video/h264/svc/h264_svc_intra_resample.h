#pragma once
// Intra-base prediction across a resolution change, one component at a
// time: the reference samples under the macroblock gathered into an area,
// those the macroblock may not predict from built from intra neighbours,
// then the area upsampled.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/video/h264/svc/h264_svc_math.h"

struct h264_macroblock_t;

// One component of a reference layer picture as intra resampling reads it.
struct h264_svc_intra_ref_t {
  const uint8_t *data;
  int32_t pitch, width, height;
  int32_t mb_width, mb_height;  // the component's share of a macroblock
  int32_t width_in_mbs;
  const h264_macroblock_t *macroblocks;  // the layer's, each with its noted svc_mb
  // With constrained resampling, the only slice read; -1: any.
  int32_t slice;
};

constexpr int32_t H264_SVC_INTRA_AREA_COLUMNS = 128;
constexpr int32_t H264_SVC_SAMPLE_NOT_AVAILABLE = -1;
// Not available, and no intra neighbour to build it from.
constexpr int32_t H264_SVC_SAMPLE_NOT_CONSTRUCTED = -2;

// The reference samples of one component of a macroblock, from (x_min,
// y_min) of the reference picture on, rows of `width` samples. Only the
// part the upsampling filter reads is gathered: a sample is built from the
// reference picture's intra samples, never from other built ones, so the
// rest would change nothing.
struct h264_svc_intra_area_t {
  int32_t x_min, y_min, width, height;
  int32_t read_left, read_right, read_top, read_bottom;  // [left, right) x [top, bottom) of the area
  int32_t samples[H264_SVC_INTRA_AREA_COLUMNS * H264_SVC_INTRA_AREA_COLUMNS];
};

// The slice and intra-ness of the reference macroblock holding sample (x, y)
// (inside the picture).
void h264_svc_derive_ref_layer_slice_and_intra_mb_id(const h264_svc_intra_ref_t *ref, int32_t x, int32_t y,
                                                     int32_t *slice, bool *intra);
// With constrained resampling, the slice a macroblock predicts from: that of
// the first intra macroblock met, row by row, over the reference luma
// locations of its samples (x0, y0 its first); -1 when there is none.
int32_t h264_svc_ref_layer_intra_slice(const h264_svc_intra_ref_t *luma, const h264_svc_axis_t *ax,
                                       const h264_svc_axis_t *ay, int32_t x0, int32_t y0);
// Gathers the area under the size x size samples from (x0, y0) of the
// current component (luma, or chroma with its bilinear filter), marks the
// samples outside intra macroblocks (or outside the slice) and builds them.
// ERROR_NOT_SUPPORTED when the area exceeds the array.
error_code h264_svc_construct_ref_layer_samples_prior_to_resample(const h264_svc_intra_ref_t *ref,
                                                                  const h264_svc_axis_t *ax,
                                                                  const h264_svc_axis_t *ay, int32_t x0, int32_t y0,
                                                                  int32_t size, bool luma,
                                                                  h264_svc_intra_area_t *area);
// Builds each sample marked not available from the intra samples across
// its macroblock quadrant's outer edges: a copy of the one neighbour that
// is there (the side, above or below, or else the corner), or the diagonal
// construction when both sides are. Leaves H264_SVC_SAMPLE_NOT_CONSTRUCTED
// where the quadrant has none.
void h264_svc_construct_not_avail_samples_prior_to_resample(const h264_svc_intra_ref_t *ref,
                                                            h264_svc_intra_area_t *area);
// The diagonal construction of a sample u columns from the quadrant's
// vertical edge at column bx and v rows from its horizontal edge at row by,
// dx and dy stepping from the edges into the quadrant: the [1, 2, 1]
// average along the L of edge samples where its diagonal meets them.
int32_t h264_svc_construct_diagonal_not_avail_samples(const h264_svc_intra_ref_t *ref, int32_t bx, int32_t by,
                                                      int32_t dx, int32_t dy, int32_t u, int32_t v,
                                                      bool corner_available);
// The 4-tap luma or bilinear chroma upsampling of the area into dst.
// ERROR_NOT_SUPPORTED when a sample read could not be built.
error_code h264_svc_interpolate_intra_base(const h264_svc_intra_area_t *area, const h264_svc_axis_t *ax,
                                           const h264_svc_axis_t *ay, int32_t x0, int32_t y0, int32_t size,
                                           bool luma, uint8_t *dst, int32_t dst_pitch);
// The three steps for one component.
error_code h264_svc_resample_intra_component(const h264_svc_intra_ref_t *ref, const h264_svc_axis_t *ax,
                                             const h264_svc_axis_t *ay, int32_t x0, int32_t y0, int32_t size,
                                             bool luma, h264_svc_intra_area_t *area, uint8_t *dst,
                                             int32_t dst_pitch);
