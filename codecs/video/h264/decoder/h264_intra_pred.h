#pragma once
// Intra prediction of 8-bit 4:2:0 macroblocks from the reconstructed, not
// yet deblocked samples around them. A predictor writes into the picture
// itself or into a caller's buffer, and never reads its destination; a mode
// whose neighbours are missing predicts as DC does.

#include <cstdint>

#include "codecs/video/h264/decoder/h264_decoder.h"

constexpr uint8_t H264_INTRA4X4_PRED_MODE_VERTICAL = 0;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_HORIZONTAL = 1;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_DC = 2;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT = 3;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT = 4;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_VERTICAL_RIGHT = 5;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN = 6;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_VERTICAL_LEFT = 7;
constexpr uint8_t H264_INTRA4X4_PRED_MODE_HORIZONTAL_UP = 8;

constexpr uint8_t H264_INTRA16X16_PRED_MODE_VERTICAL = 0;
constexpr uint8_t H264_INTRA16X16_PRED_MODE_HORIZONTAL = 1;
constexpr uint8_t H264_INTRA16X16_PRED_MODE_DC = 2;
constexpr uint8_t H264_INTRA16X16_PRED_MODE_PLANE = 3;

constexpr uint8_t H264_INTRA_CHROMA_PRED_MODE_DC = 0;
constexpr uint8_t H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL = 1;
constexpr uint8_t H264_INTRA_CHROMA_PRED_MODE_VERTICAL = 2;
constexpr uint8_t H264_INTRA_CHROMA_PRED_MODE_PLANE = 3;

// Intra16x16 prediction mode of the 24 H264_MB_I_16x16_* types, by mb_type - 1.
extern const uint8_t kIntra16x16PredMode[24];

struct h264_intra4x4_state_t {
  uint8_t left_modes[4];
  uint8_t top_modes[4];
  uint32_t avail_mask;  // bit i: block i has top samples; bit 16 + i: left samples
  uint16_t top_right_mask;
  uint32_t dc_pred_mask;
  uint8_t top_left_avail;
  const uint8_t *prev_flags;
  const uint8_t *rem_modes;
  uint8_t *modes_out;
};

// Which neighbours of a macroblock intra prediction may use.
enum : uint32_t {
  H264_INTRA_LEFT = 1,
  H264_INTRA_TOP = 2,
  H264_INTRA_TOP_RIGHT = 4,
  H264_INTRA_TOP_LEFT = 8,
};
uint32_t h264_intra_availability(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                 int32_t mb_addr);

void h264_predict_intra_16x16_new(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                  int32_t mb_addr, const uint8_t *src, int src_pitch, uint8_t *dst,
                                  int dst_pitch);
void h264_predict_intra_4x4_begin(const h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                  int32_t mb_addr, h264_intra4x4_state_t *state);
void h264_predict_intra_4x4_new(h264_intra4x4_state_t *state, int index, const uint8_t *src,
                                int src_pitch, uint8_t *dst, int dst_pitch);
// The 13 neighbours of a 4x4 block and which of them exist, read once so
// that the encoder's candidate modes all predict from the same copy.
struct h264_intra4x4_edge_t {
  int top[9];   // p(x, -1) for x = -1..7 at top[x + 1]
  int left[4];  // p(-1, y)
  bool has_top, has_left, has_top_left;
};
void h264_intra_4x4_load_edge(const h264_intra4x4_state_t *state, int index, const uint8_t *src, int src_pitch,
                              h264_intra4x4_edge_t *edge);
// The prediction of the block in a given mode, the state unchanged; an
// unusable mode predicts DC.
void h264_predict_intra_4x4_edge(const h264_intra4x4_edge_t *edge, int mode, uint8_t *dst, int dst_pitch);
void h264_predict_intra_chroma_new(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                   int32_t mb_addr, const uint8_t *src_cb, const uint8_t *src_cr,
                                   int src_pitch, uint8_t *dst_cb, uint8_t *dst_cr, int dst_pitch);
void intra_chroma_predict_dc(uint32_t left_bits, uint32_t top_bits, const uint8_t *src, int pitch,
                             uint8_t *dst, int dst_pitch);
void intra_chroma_predict_plane(const uint8_t *src, int pitch, uint8_t *dst, int dst_pitch);
