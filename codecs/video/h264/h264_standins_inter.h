#pragma once
// Inter prediction, skipped-macroblock rows and deblocking, which
// reconstruction calls. Until those land the definitions here are weak,
// least stand-ins.

#include "codecs/video/h264/h264_decoder.h"

typedef void (*h264_row_progress_fn)(void *argument, int32_t columns_done);

// Derives every partition's motion, predicts it into the destinations and
// fills the macroblock's per-block motion fields.
void h264_pred_inter_macroblock_fast(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                     int32_t mb_addr, uint8_t *luma, int luma_pitch, uint8_t *cb,
                                     uint8_t *cr, int chroma_pitch);
// A run of P_Skip macroblocks inside one row, straight into the picture.
void h264_decode_skip_macroblocks_row(h264_picture_ctx_t *pic, int32_t first, int32_t count,
                                      h264_row_progress_fn progress, void *argument);
void h264_deblocking_filter(h264_picture_ctx_t *pic, int eager_luma);
