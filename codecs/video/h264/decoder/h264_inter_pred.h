#pragma once
// List-0 inter prediction of P macroblocks: motion-vector prediction, the
// P_Skip rule, reference lookup, motion compensation, and the lazy filling
// of reference pictures' luma margins.

#include <cstdint>

#include "base/image/image.h"
#include "codecs/video/h264/decoder/h264_decoder.h"

// Depth of the luma margins motion compensation may read.
constexpr int H264_LUMA_MARGIN = 20;
constexpr int H264_CHROMA_MARGIN = 8;

// Motion-vector prediction plus the partition's mvd (for P_Skip the skip
// vector). (x, y, width, height) is the partition in luma samples inside
// the macroblock; mb_x is the macroblock's luma column.
void h264_derive_mv_refidx(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr,
                           int mb_part_idx, int sub_mb_part_idx, int mb_x, int x, int y,
                           int width, int height, int *pred_flag_l0, int *ref_idx_l0,
                           int16_t mv[2]);
// Derives every partition's motion, predicts it into the destinations
// (the macroblock's top-left samples) and fills the per-block motion fields;
// the parsed mvd_l0 and ref_idx_l0 are left as they are.
void h264_pred_inter_macroblock_fast(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                     int32_t mb_addr, uint8_t *luma, int luma_pitch, uint8_t *cb,
                                     uint8_t *cr, int chroma_pitch);
// Predicts one (sub-)partition from mvd_l0[mb_part_idx][sub_mb_part_idx]
// (the final vector, which the caller stored there) and ref_idx_l0[mb_part_idx]. mb_x and mb_y are the
// macroblock's luma position; the destinations address the macroblock's
// top-left samples and the partition lands at (x, y). Without a usable
// reference the picture is marked bad and the partition predicted as 128.
void h264_pred_inter_partition_internal(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                        int mb_part_idx, int sub_mb_part_idx, int mb_x, int mb_y,
                                        int x, int y, int width, int height, uint8_t *luma,
                                        int luma_pitch, uint8_t *cb, uint8_t *cr,
                                        int chroma_pitch);
// The encoder's whole-macroblock prediction from mvd_l0[0][0] and
// ref_idx_l0[0] into buffers of pitch 16; sets the motion fields.
void h264_pred_inter_partition_16x16(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                     int32_t mb_addr, uint8_t *luma, uint8_t *cb, uint8_t *cr);

// Called as skipped macroblocks are done, with the columns of the row done.
typedef void (*h264_skip_progress_t)(void *arg, int32_t columns_done);
// A run of P_Skip macroblocks within one row, straight into the picture.
void h264_decode_skip_macroblocks_row(h264_picture_ctx_t *pic, int32_t first, int32_t count,
                                      h264_skip_progress_t progress, void *arg);

// The reference entry of refIdx in the macroblock's slice, or null when the
// index is out of range, the list is not built or the entry has no picture.
// Inline: the deblocking strengths ask for it several times a macroblock.
inline h264_ref_pic_t *h264_reference_entry(const h264_macroblock_t *mb, int ref_idx) {
  const h264_slice_header_t *slice = mb->slice;
  if (ref_idx < 0 || ref_idx > 16 || !slice || !slice->ref_lists_built) return nullptr;
  h264_ref_pic_t *entry = slice->ref_pic_list0[ref_idx];
  return entry && entry->image ? entry : nullptr;
}
void h264_derive_reference_picture(const h264_macroblock_t *mb, int ref_idx, image_t **picture);

void h264_fill_part_info(h264_macroblock_t *mb, int x, int y, int width, int height,
                         const int16_t mv[2], int ref_idx, int pred_flag_l0);
void h264_pred_luma_motion_vector_slow(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                       int32_t mb_addr, int mb_part_idx, int sub_mb_part_idx,
                                       int16_t predictor[2], int *ref_idx);
void h264_pred_chroma_motion_vector(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                    const int16_t luma[2], int unused, int16_t chroma[2]);

// Fills the parts of the luma margins that the region [x0, x1) x [y0, y1)
// touches and that the entry has not filled yet.
void h264_duplicate_image_data_at_edge_lazily_luma(uint8_t *luma, int pitch, int width,
                                                   int height, int x0, int x1, int y0, int y1,
                                                   h264_ref_pic_t *entry);
// The 16 samples at pos into the 20 rows pitch apart from it (pitch
// negative for the top margin).
void h264_duplicate_luma_row_data(uint8_t *pos, int pitch);

// Positions of the lazy-margin bits in a reference entry's edge flags.
enum {
  H264_EDGE_CORNER_TOP_LEFT = 1,
  H264_EDGE_CORNER_TOP_RIGHT = 2,
  H264_EDGE_CORNER_BOTTOM_LEFT = 4,
  H264_EDGE_CORNER_BOTTOM_RIGHT = 8,
  H264_EDGE_LEFT_BANDS = 1,     // byte offsets: one bit per 16 rows
  H264_EDGE_RIGHT_BANDS = 18,
  H264_EDGE_TOP_STRIPS = 35,    // one bit per 16 columns
  H264_EDGE_BOTTOM_STRIPS = 65,
};
