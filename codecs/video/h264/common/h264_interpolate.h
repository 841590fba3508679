#pragma once
// Motion-compensated sample fetching: quarter-sample luma, eighth-sample
// chroma and whole-sample copies. Nothing here clamps coordinates: the
// caller makes sure every sample read exists (the picture's margins).

#include <cstdint>

#include "codecs/video/h264/common/h264_filter_kernels.h"

// Luma block at integer position (x, y) of `ref` plus the quarter-sample
// fraction; width and height 1..16. Reads columns x-2..x+width+2 and rows
// y-2..y+height+2 at most. Writes nothing when both fractions are 0.
void h264_luma_block_interpolate(int x, int y, int x_frac, int y_frac, int width, int height,
                                 const uint8_t *ref_plane, int ref_pitch, uint8_t *dst,
                                 int dst_pitch);
// Bilinear chroma: weight_a..d apply to S(i,j), S(i+1,j), S(i,j+1),
// S(i+1,j+1) and sum to 64. Reads width+1 columns and height+1 rows.
void h264_chroma_block_interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch,
                                   int weight_a, int weight_b, int weight_c, int weight_d,
                                   int width, int height);
void h264_copy_rectangle_u8(const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch,
                            int width, int height);

// The SSSE3 routine for both chroma planes below, and that variant's
// chroma entry.
void h264_chroma_pair_interpolate_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, int dst_pitch, const uint8_t *src_cb,
                                        const uint8_t *src_cr, int src_pitch, int dx, int dy, int width,
                                        int height);
void h264_chroma_interpolate_ssse3(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int a, int b,
                                   int c, int d, int width, int height);
// Each plane by the kernels' own routine.
void h264_chroma_pair_interpolate_each(const h264_filter_kernels *k, uint8_t *dst_cb, uint8_t *dst_cr,
                                       int dst_pitch, const uint8_t *src_cb, const uint8_t *src_cr, int src_pitch,
                                       int dx, int dy, int width, int height);

// Both chroma planes of a partition moved by one vector (eighth-sample
// fraction dx, dy; the planes share their pitches), as the kernels `k`
// give each plane; in one pass where they are the SSSE3 ones. Inline, so
// that the choice costs the caller no second call.
inline void h264_chroma_pair_interpolate(const h264_filter_kernels *k, uint8_t *dst_cb, uint8_t *dst_cr,
                                         int dst_pitch, const uint8_t *src_cb, const uint8_t *src_cr,
                                         int src_pitch, int dx, int dy, int width, int height) {
  if (k->chroma_interpolate == h264_chroma_interpolate_ssse3)
    h264_chroma_pair_interpolate_ssse3(dst_cb, dst_cr, dst_pitch, src_cb, src_cr, src_pitch, dx, dy, width, height);
  else
    h264_chroma_pair_interpolate_each(k, dst_cb, dst_cr, dst_pitch, src_cb, src_cr, src_pitch, dx, dy, width,
                                      height);
}

// The portable routines, which define the results of every variant.
void h264_luma_block_interpolate_portable(int x, int y, int x_frac, int y_frac, int width,
                                          int height, const uint8_t *ref_plane, int ref_pitch,
                                          uint8_t *dst, int dst_pitch);
void h264_chroma_block_interpolate_portable(uint8_t *dst, int dst_pitch, const uint8_t *src,
                                            int src_pitch, int weight_a, int weight_b,
                                            int weight_c, int weight_d, int width, int height);
void h264_copy_rectangle_u8_portable(const uint8_t *src, int src_pitch, uint8_t *dst,
                                     int dst_pitch, int width, int height);
