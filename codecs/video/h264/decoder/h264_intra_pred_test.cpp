// Intra prediction at its edges: neighbour availability by slice, picture
// edge and constrained intra prediction, the top-right masks, the DC
// rules with missing sides, and modes asked for without their samples.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codecs/video/h264/decoder/h264_intra_pred.h"

namespace {

// A picture of w x h macroblocks in a plain padded buffer, every sample 0,
// with every macroblock an Intra 16x16 one of slice 0.
struct intra_picture {
  std::unique_ptr<h264_picture_ctx_t> pic{new h264_picture_ctx_t()};
  std::vector<uint8_t> luma;
  int pitch;
  h264_decode_info_t info{};

  intra_picture(int w, int h) : luma(static_cast<size_t>((16 * w + 64) * (16 * h + 64))), pitch(16 * w + 64) {
    h264_picture_info_t &pi = pic->pic_info;
    pi.width_in_mbs = w;
    pi.height_in_mbs = h;
    pi.size_in_mbs = w * h;
    pi.width_in_mbs_reciprocal = (w - 1 + (1 << 23)) / w;
    pic->slices[0].first_mb_in_slice = 0;
    for (int a = 0; a < w * h; a++) {
      pic->macroblocks[a].slice = &pic->slices[0];
      pic->macroblocks[a].mb_type = H264_MB_I_16x16_FIRST + 2;
    }
  }
  uint8_t *at(int x, int y) { return luma.data() + (y + 32) * pitch + x + 32; }
  // Top row of a macroblock's neighbours to `top`, left column to `left`.
  void paint(int mb_x, int mb_y, uint8_t top, uint8_t left) {
    for (int i = -1; i < 32; i++) *at(16 * mb_x + i, 16 * mb_y - 1) = top;
    for (int i = 0; i < 16; i++) *at(16 * mb_x - 1, 16 * mb_y + i) = left;
  }
};

TEST(H264IntraPred, AvailabilityOfNeighbours) {
  struct {
    const char *name;
    int mb;           // in a 4x3 picture
    int slice_start;  // first macroblock of the current macroblock's slice
    bool constrained;
    int inter_mb;  // a P macroblock, or -1
    uint32_t expected;
  } cases[] = {
      {"top-left corner", 0, 0, false, -1, 0},
      {"first row", 2, 0, false, -1, H264_INTRA_LEFT},
      {"inside", 5, 0, false, -1,
       H264_INTRA_LEFT | H264_INTRA_TOP | H264_INTRA_TOP_RIGHT | H264_INTRA_TOP_LEFT},
      {"last column: no top-right", 7, 0, false, -1, H264_INTRA_LEFT | H264_INTRA_TOP | H264_INTRA_TOP_LEFT},
      {"first column", 4, 0, false, -1, H264_INTRA_TOP | H264_INTRA_TOP_RIGHT},
      {"slice starts mid-row: left belongs to the previous one", 6, 6, false, -1, 0},
      {"slice starts at the top-right one", 6, 3, false, -1, H264_INTRA_LEFT | H264_INTRA_TOP_RIGHT},
      {"inter above, unconstrained", 5, 0, false, 1,
       H264_INTRA_LEFT | H264_INTRA_TOP | H264_INTRA_TOP_RIGHT | H264_INTRA_TOP_LEFT},
      {"inter above, constrained", 5, 0, true, 1, H264_INTRA_LEFT | H264_INTRA_TOP_RIGHT | H264_INTRA_TOP_LEFT},
      {"inter above-left is still usable when constrained", 5, 0, true, 0,
       H264_INTRA_LEFT | H264_INTRA_TOP | H264_INTRA_TOP_RIGHT | H264_INTRA_TOP_LEFT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    intra_picture p(4, 3);
    p.pic->slices[1].first_mb_in_slice = c.slice_start;
    p.pic->macroblocks[c.mb].slice = &p.pic->slices[1];
    p.pic->pps.constrained_intra_pred_flag = c.constrained;
    if (c.inter_mb >= 0) p.pic->macroblocks[c.inter_mb].mb_type = H264_MB_P_L0_16x16;
    EXPECT_EQ(h264_intra_availability(p.pic.get(), &p.pic->macroblocks[c.mb], c.mb), c.expected);
  }
}

// Intra 16x16 DC and Intra 4x4 DC with every combination of sides.
TEST(H264IntraPred, DcUsesTheSidesThatAreThere) {
  struct {
    int mb;  // in a 2x2 picture: 0 none, 1 left, 2 top, 3 both
    int expected16, expected4;
  } cases[] = {{0, 128, 128}, {1, 40, 40}, {2, 10, 10}, {3, 25, 25}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mb);
    intra_picture p(2, 2);
    p.paint(c.mb & 1, c.mb >> 1, 10, 40);
    h264_macroblock_t *mb = &p.pic->macroblocks[c.mb];
    uint8_t *src = p.at(16 * (c.mb & 1), 16 * (c.mb >> 1));
    uint8_t dst[256];
    h264_predict_intra_16x16_new(p.pic.get(), mb, c.mb, src, p.pitch, dst, 16);
    EXPECT_EQ(dst[0], c.expected16);
    EXPECT_EQ(dst[255], c.expected16);
    // Intra 4x4 block 0, DC (predicted mode 2, taken as predicted).
    mb->mb_type = H264_MB_I_NxN;
    mb->decode_info = &p.info;
    memset(p.info.prev_intra4x4_pred_mode_flag, 1, 16);
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(p.pic.get(), mb, c.mb, &state);
    h264_predict_intra_4x4_new(&state, 0, src, p.pitch, dst, 4);
    EXPECT_EQ(mb->intra4x4_pred_mode[0], H264_INTRA4X4_PRED_MODE_DC);
    EXPECT_EQ(dst[0], c.expected4);
    EXPECT_EQ(dst[15], c.expected4);
  }
}

// The predicted Intra4x4PredMode: the minimum of the neighbours' modes when
// both are there, else 2; constrained intra prediction hides an inter
// macroblock above.
TEST(H264IntraPred, ModePrediction) {
  struct {
    const char *name;
    bool constrained;
    int above_type;
    uint8_t above_mode;     // of blocks 10, 11, 14, 15 of the macroblock above
    uint8_t expected_top;   // predicted mode of block 1 (top row, left neighbour inside)
  } cases[] = {
      {"above Intra 4x4", false, H264_MB_I_NxN, 0, 0},
      {"above Intra 16x16 counts as DC", false, H264_MB_I_16x16_FIRST, 0, 2},
      {"above inter, unconstrained: DC", false, H264_MB_P_L0_16x16, 0, 2},
      {"above inter, constrained: not available", true, H264_MB_P_L0_16x16, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    intra_picture p(1, 2);
    p.pic->pps.constrained_intra_pred_flag = c.constrained;
    h264_macroblock_t *above = &p.pic->macroblocks[0], *mb = &p.pic->macroblocks[1];
    above->mb_type = c.above_type;
    memset(above->intra4x4_pred_mode, c.above_mode, 16);
    mb->mb_type = H264_MB_I_NxN;
    mb->decode_info = &p.info;
    memset(p.info.prev_intra4x4_pred_mode_flag, 1, 16);
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(p.pic.get(), mb, 1, &state);
    // Block 0 has no left neighbour: predicted DC whatever is above.
    EXPECT_EQ(state.dc_pred_mask & 1, 0u);
    const bool top_usable = !(c.constrained && c.above_type == H264_MB_P_L0_16x16);
    // Block 1: its left neighbour is inside, its top one above.
    EXPECT_EQ(((state.dc_pred_mask >> 1) & 1) != 0, top_usable);
    EXPECT_EQ((state.dc_pred_mask >> 3) & 1, 1u);
    EXPECT_EQ(state.top_modes[1], c.expected_top);
    EXPECT_EQ((state.avail_mask & 1) != 0, top_usable);
  }
}

// Top-right samples: inside the macroblock only where already decoded;
// block 5 needs the macroblock above-right.
TEST(H264IntraPred, TopRightMasks) {
  struct {
    int w, mb;
    uint16_t expected;
  } cases[] = {
      {3, 4, 0x5744 | 0x13 | 0x20},  // inside: above and above-right there
      {3, 5, 0x5744 | 0x13},         // last column: block 5 has none
      {3, 1, 0x5744},                // first row
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mb);
    intra_picture p(c.w, 2);
    h264_macroblock_t *mb = &p.pic->macroblocks[c.mb];
    mb->mb_type = H264_MB_I_NxN;
    mb->decode_info = &p.info;
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(p.pic.get(), mb, c.mb, &state);
    EXPECT_EQ(state.top_right_mask, c.expected);
    for (int never : {3, 7, 11, 13, 15}) EXPECT_FALSE((state.top_right_mask >> never) & 1);
  }
  // Diagonal down-left of block 5 in the last column: p[3, -1] repeated.
  intra_picture p(2, 2);
  uint8_t *src = p.at(16 + 12, 16);
  for (int x = 0; x < 8; x++) src[x - p.pitch] = static_cast<uint8_t>(10 * x);
  h264_macroblock_t *mb = &p.pic->macroblocks[3];
  mb->mb_type = H264_MB_I_NxN;
  mb->decode_info = &p.info;
  memset(p.info.prev_intra4x4_pred_mode_flag, 0, 16);
  memset(p.info.rem_intra4x4_pred_mode, 2, 16);  // above 2 predicts: mode 3
  h264_intra4x4_state_t state;
  h264_predict_intra_4x4_begin(p.pic.get(), mb, 3, &state);
  state.left_modes[0] = state.top_modes[3] = 2;
  uint8_t dst[16];
  h264_predict_intra_4x4_new(&state, 5, src, p.pitch, dst, 4);
  EXPECT_EQ(mb->intra4x4_pred_mode[5], H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT);
  EXPECT_EQ(dst[15], 30);  // (p[6] + 3 p[7] + 2) >> 2 with both p[3, -1]
}

TEST(H264IntraPred, ChromaDcPerBlock) {
  struct {
    bool left, top;
    int expected[4];
  } cases[] = {
      {false, false, {128, 128, 128, 128}},
      {true, true, {25, 10, 40, 25}},  // blocks 1 and 2 take their own side
      {true, false, {40, 40, 40, 40}},
      {false, true, {10, 10, 10, 10}},
  };
  for (const auto &c : cases) {
    uint8_t buffer[16 * 16] = {};
    uint8_t *src = buffer + 16 * 4 + 4;
    for (int i = 0; i < 8; i++) src[i - 16] = 10, src[16 * i - 1] = 40;
    uint8_t dst[64];
    intra_chroma_predict_dc(c.left ? 15 : 0, c.top ? 15 : 0, src, 16, dst, 8);
    for (int k = 0; k < 4; k++) EXPECT_EQ(dst[(k >> 1) * 32 + (k & 1) * 4], c.expected[k]) << k;
  }
}

// A damaged stream may ask for a mode whose samples are missing: it
// predicts DC from the sides that are there, whatever the destination held.
TEST(H264IntraPred, ModesWithoutTheirSamplesPredictDc) {
  struct {
    const char *name;
    int mb;  // in a 2x2 picture: 0 none, 1 left, 2 top
    int mode16, mode4, chroma_mode;
    int expected;
  } cases[] = {
      {"no neighbours", 0, H264_INTRA16X16_PRED_MODE_PLANE, H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT,
       H264_INTRA_CHROMA_PRED_MODE_PLANE, 128},
      {"vertical with only the left", 1, H264_INTRA16X16_PRED_MODE_VERTICAL, H264_INTRA4X4_PRED_MODE_VERTICAL,
       H264_INTRA_CHROMA_PRED_MODE_VERTICAL, 40},
      {"plane with only the left", 1, H264_INTRA16X16_PRED_MODE_PLANE, H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT,
       H264_INTRA_CHROMA_PRED_MODE_PLANE, 40},
      {"horizontal with only the top", 2, H264_INTRA16X16_PRED_MODE_HORIZONTAL,
       H264_INTRA4X4_PRED_MODE_HORIZONTAL_UP, H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL, 10},
      {"plane with only the top", 2, H264_INTRA16X16_PRED_MODE_PLANE, H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN,
       H264_INTRA_CHROMA_PRED_MODE_PLANE, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    intra_picture p(2, 2);
    p.paint(c.mb & 1, c.mb >> 1, 10, 40);
    h264_macroblock_t *mb = &p.pic->macroblocks[c.mb];
    uint8_t *src = p.at(16 * (c.mb & 1), 16 * (c.mb >> 1));
    uint8_t dst[512];
    memset(dst, 0xEE, sizeof dst);
    mb->mb_type = H264_MB_I_16x16_FIRST + c.mode16;
    h264_predict_intra_16x16_new(p.pic.get(), mb, c.mb, src, p.pitch, dst, 16);
    EXPECT_EQ(dst[0], c.expected);
    EXPECT_EQ(dst[255], c.expected);
    memset(dst, 0xEE, sizeof dst);
    mb->decode_info = &p.info;
    p.info.intra_chroma_pred_mode = c.chroma_mode;
    h264_predict_intra_chroma_new(p.pic.get(), mb, c.mb, src, src, p.pitch, dst, dst + 256, 16);
    for (int at : {0, 7, 7 * 16, 7 * 16 + 7, 256, 256 + 7 * 16 + 7}) EXPECT_EQ(dst[at], c.expected) << at;
    memset(dst, 0xEE, sizeof dst);
    mb->mb_type = H264_MB_I_NxN;
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(p.pic.get(), mb, c.mb, &state);
    h264_intra4x4_edge_t edge;
    h264_intra_4x4_load_edge(&state, 0, src, p.pitch, &edge);
    h264_predict_intra_4x4_edge(&edge, c.mode4, dst, 4);
    EXPECT_EQ(dst[0], c.expected);
    EXPECT_EQ(dst[15], c.expected);
  }
}

}  // namespace
