// The arithmetic of inter-layer prediction on the cases where a slip in
// rounding, shift or order shows.

#include <gtest/gtest.h>

#include <vector>

#include "codecs/video/h264/common/h264_macroblock.h"
#include "codecs/video/h264/svc/h264_svc_math.h"

namespace {

TEST(H264SvcMath, ReferencePositions) {
  struct row {
    const char *name;
    int ref, scaled, offset, level, x;
    int shift, x_ref, x_ref16;
  } rows[] = {
      {"same size", 640, 640, 0, 30, 37, 16, 37, 37 * 16},
      {"same size, window from 32", 640, 640, 32, 30, 32, 16, 0, 0},
      // 2:1: the first sample lies a quarter sample left of the reference's first.
      {"2:1 first sample", 640, 1280, 0, 30, 0, 16, 0, -4},
      {"2:1 second sample", 640, 1280, 0, 30, 1, 16, 1, 4},
      // The last 4x4 column's mapped location of the right-most macroblock.
      {"2:1 right edge", 640, 1280, 0, 30, 1277, 16, 639, 10212},
      {"352 at level 31", 352, 704, 0, 31, 2, 22, 1, 12},
      {"352 at level 30", 352, 704, 0, 30, 2, 16, 1, 12},
      {"640 at level 40", 640, 960, 0, 40, 3, 21, 2, 29},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    h264_svc_axis_t a;
    h264_svc_axis_init(&a, r.ref, r.scaled, r.offset, r.level);
    EXPECT_EQ(a.shift, r.shift);
    EXPECT_EQ(h264_svc_ref_position(&a, r.x), r.x_ref);
    EXPECT_EQ(h264_svc_ref_position16(&a, r.x), r.x_ref16);
  }
  // Along a whole 2:1 row every location stays inside the reference.
  h264_svc_axis_t a;
  h264_svc_axis_init(&a, 640, 1280, 0, 30);
  for (int mb = 0; mb < 80; mb++)
    for (int c = 0; c < 4; c++) {
      const int x_ref = h264_svc_ref_position(&a, mb * 16 + 4 * c + 1);
      ASSERT_GE(x_ref, 0);
      ASSERT_LT(x_ref, 640);
    }
}

TEST(H264SvcMath, VectorScaling) {
  struct row {
    int mv, scaled, ref, expect;
  } rows[] = {
      {-3, 1280, 640, -6}, {5, 1280, 640, 10}, {5, 960, 640, 8}, {-5, 960, 640, -7},
      {7, 640, 640, 7},    {-8192, 1280, 640, -16384},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.mv);
    EXPECT_EQ(h264_svc_scale_mv(r.mv, r.scaled, r.ref), r.expect) << r.scaled << "/" << r.ref;
  }
}

TEST(H264SvcMath, InterLayerMacroblockType) {
  // Vectors per quadrant (raster 8x8 order), indices per quadrant.
  struct row {
    const char *name;
    int8_t ref_idx[4];
    int16_t quadrant_mv[4];
    int expect;
  } rows[] = {
      {"all alike", {0, 0, 0, 0}, {3, 3, 3, 3}, H264_MB_P_L0_16x16},
      {"top and bottom", {0, 0, 0, 0}, {3, 3, 5, 5}, H264_MB_P_L0_L0_16x8},
      {"bottom index differs", {0, 0, 1, 1}, {3, 3, 3, 3}, H264_MB_P_L0_L0_16x8},
      {"left and right", {0, 0, 0, 0}, {3, 5, 3, 5}, H264_MB_P_L0_L0_8x16},
      {"four quadrants", {0, 0, 0, 0}, {1, 2, 3, 4}, H264_MB_P_8x8},
      {"diagonal", {0, 0, 0, 0}, {1, 2, 2, 1}, H264_MB_P_8x8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int16_t mv[16][2];
    for (int b = 0; b < 16; b++) {
      const int quadrant = (b >> 3) * 2 + ((b & 3) >> 1);
      mv[b][0] = r.quadrant_mv[quadrant];
      mv[b][1] = static_cast<int16_t>(-r.quadrant_mv[quadrant]);
    }
    EXPECT_EQ(h264_svc_inter_layer_p_type(r.ref_idx, mv), r.expect);
  }
  // One 4x4 block moving alone breaks every uniform split.
  int8_t ref_idx[4] = {0, 0, 0, 0};
  int16_t mv[16][2] = {};
  mv[5][0] = 1;
  EXPECT_EQ(h264_svc_inter_layer_p_type(ref_idx, mv), H264_MB_P_8x8);
}

TEST(H264SvcMath, PredictedIntra4x4Mode) {
  EXPECT_EQ(h264_svc_predicted_intra4x4_mode(-1, 3), 2);  // upper block in a P macroblock
  EXPECT_EQ(h264_svc_predicted_intra4x4_mode(5, -1), 2);
  EXPECT_EQ(h264_svc_predicted_intra4x4_mode(1, 3), 1);
  EXPECT_EQ(h264_svc_predicted_intra4x4_mode(8, 4), 4);
}

TEST(H264SvcMath, CoefficientScaling) {
  struct row {
    int qp, position;
    int32_t expect;
  } rows[] = {
      {23, 0, 144},  // (288 + 1) >> 1: the rounding side
      {24, 0, 160},  // 160 << 0: the shifting side
      {24, 5, 256},  // both coordinates odd
      {24, 1, 208},  // mixed
      {30, 0, 320}, {12, 0, 40},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.qp);
    int32_t levels[16] = {}, out[16];
    levels[r.position] = 1;
    h264_svc_scale_4x4(levels, r.qp, false, out);
    EXPECT_EQ(out[r.position], r.expect) << "position " << r.position;
  }
  int32_t levels[16] = {7, 1}, out[16];
  h264_svc_scale_4x4(levels, 24, true, out);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 208);

  struct dc_row {
    int qp;
    int32_t expect;
  } dc_rows[] = {{35, 144}, {36, 160}, {42, 320}, {12, 10}};
  for (const dc_row &r : dc_rows) {
    SCOPED_TRACE(r.qp);
    int32_t f[16] = {1}, dc[16];
    h264_scale_intra_dc_16x16(r.qp, f, dc);
    EXPECT_EQ(dc[0], r.expect);
  }
}

TEST(H264SvcMath, Transforms) {
  int32_t c[16] = {1}, f[16];
  h264_svc_hadamard_4x4(c, f);
  for (int i = 0; i < 16; i++) EXPECT_EQ(f[i], 1) << i;
  int32_t step[16] = {0, 1}, g[16];  // one horizontal frequency
  h264_svc_hadamard_4x4(step, g);
  EXPECT_EQ((std::vector<int32_t>(g, g + 4)), (std::vector<int32_t>{1, 1, -1, -1}));
  EXPECT_EQ(g[4], 1);
  EXPECT_EQ(g[14], -1);

  int32_t dc[4] = {1, 2, 3, 4}, h[4];
  h264_chroma_dc_hadamard_2x2(dc, h);
  EXPECT_EQ((std::vector<int32_t>(h, h + 4)), (std::vector<int32_t>{10, -2, -4, 0}));

  int32_t d[16] = {64 * 5}, r[16];
  h264_inverse_integer_transform_svc(d, r);
  for (int i = 0; i < 16; i++) EXPECT_EQ(r[i], 5) << i;
  int32_t ac[16] = {0, 64}, s[16];
  h264_inverse_integer_transform_svc(ac, s);
  EXPECT_EQ((std::vector<int32_t>(s, s + 4)), (std::vector<int32_t>{1, 1, 0, -1}));
}

TEST(H264SvcMath, Refinement) {
  // Level 1 at the same position from two layers at their own qP (30 then 24).
  struct row {
    bool level_prediction;
    int32_t expect;
  } rows[] = {{true, 320}, {false, 480}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.level_prediction);
    int16_t kept[16] = {};
    int32_t scaled[16] = {};
    int32_t levels[16] = {1};
    h264_svc_refine_4x4(levels, 30, r.level_prediction, kept, scaled);
    EXPECT_EQ(scaled[0], 320);
    h264_svc_refine_4x4(levels, 24, r.level_prediction, kept, scaled);
    EXPECT_EQ(scaled[0], r.expect);
    EXPECT_EQ(kept[0], r.level_prediction ? 2 : 1);
  }
  // Levels arrive in zig-zag order: the third is the first of the second row.
  int16_t kept[16] = {};
  int32_t scaled[16] = {}, levels[16] = {0, 0, 1};
  h264_svc_refine_4x4(levels, 24, false, kept, scaled);
  EXPECT_EQ(kept[4], 1);
  EXPECT_EQ(scaled[4], 208);
}

TEST(H264SvcMath, ResidualAccumulationAndBlends) {
  EXPECT_EQ(h264_svc_accumulate_residual(100, 200), 255);
  EXPECT_EQ(h264_svc_accumulate_residual(-100, -200), -255);
  EXPECT_EQ(h264_svc_accumulate_residual(5, 6), 11);

  struct row {
    bool same;
    int phase;
    int32_t h, v;
  } rows[] = {
      {true, 12, 4 * 10 + 12 * 30, (4 * 10 + 12 * 30 + 128) >> 8},
      {false, 12, 30 * 16, (30 + 8) >> 4},  // no blending across transform blocks
      {false, 4, 10 * 16, (10 + 8) >> 4},
      {true, 0, 160, (160 + 128) >> 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.phase);
    EXPECT_EQ(h264_svc_residual_blend_h(10, 30, r.same, r.phase), r.h);
    EXPECT_EQ(h264_svc_residual_blend_v(10, 30, r.same, r.phase), r.v);
  }

  const int32_t s[4] = {10, 20, 30, 40};
  EXPECT_EQ(h264_svc_intra_filter(s, 0), 32 * 20);
  EXPECT_EQ(h264_svc_intra_filter(s, 12), -10 + 8 * 20 + 28 * 30 - 3 * 40);  // the 2:1 first column
  for (int p = 0; p < 16; p++) {
    const int32_t flat[4] = {1, 1, 1, 1};
    EXPECT_EQ(h264_svc_intra_filter(flat, p), 32) << "phase " << p;
  }
}

}  // namespace
