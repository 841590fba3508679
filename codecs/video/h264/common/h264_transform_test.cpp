// The transform kernels against their portable forms, and the block
// decisions around them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_frame_check.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

bool have(uint32_t features) { return intel_cpu_features_available(CPU_FEATURE_SSE2 | features); }

// Random coefficients with the 16-bit bounds and values past them mixed in.
struct coefficient_source {
  std::mt19937 rng{37};
  int32_t next() {
    static const int32_t edges[] = {0, 1, -1, 32767, -32768, 32768, -32769, 40000, -40000, 255, -256};
    switch (rng() % 4) {
      case 0:
        return edges[rng() % (sizeof edges / sizeof edges[0])];
      case 1:
        return static_cast<int32_t>(rng() % 65536) - 32768;
      default:
        return static_cast<int32_t>(rng() % 64) - 32;
    }
  }
  void fill(int32_t *block, int n) {
    for (int i = 0; i < n; i++) block[i] = next();
  }
};

TEST(H264Transform, KernelsEqualThePortableForms) {
  coefficient_source src;
  const bool ssse3 = have(CPU_FEATURE_SSSE3);
  const bool sse41 = have(CPU_FEATURE_SSSE3 | CPU_FEATURE_SSE4_1);
  if (!ssse3 || !sse41) GTEST_LOG_(INFO) << "some kernels not run: the processor lacks them";
  for (int round = 0; round < 400; round++) {
    const int qp = round % 52;
    SCOPED_TRACE(qp);
    alignas(16) int32_t block[16];
    src.fill(block, 16);
    alignas(16) int16_t a[16], b[16];
    if (ssse3) {
      h264_dequant_16_generic(block, qp, a);
      h264_dequant_16_vector(block, qp, b);
      ASSERT_EQ(0, memcmp(a, b, sizeof a));
    }
    if (sse41) {
      h264_scan_hadamard_scale_generic(block, a, qp);
      h264_scan_hadamard_scale_sse41(block, b, qp);
      ASSERT_EQ(0, memcmp(a, b, sizeof a));
      h264_chroma_dc_scale_generic(block, a, qp);
      h264_chroma_dc_scale_sse41(block, b, qp);
      ASSERT_EQ(0, memcmp(a, b, 4 * sizeof a[0]));
    }
    // The transform with the add: residuals from the whole 16-bit range,
    // predictions with 0 and 255 steps, an odd pitch (unaligned rows).
    for (int i = 0; i < 16; i++) a[i] = static_cast<int16_t>(src.next());
    uint8_t pred[7 * 4], out_generic[9 * 4], out_sse2[9 * 4];
    for (int i = 0; i < 28; i++) pred[i] = static_cast<uint8_t>(round & 1 ? (i & 1) * 255 : src.rng());
    h264_idct_add_generic(a, pred, 7, out_generic, 9);
    h264_idct_add_sse2(a, pred, 7, out_sse2, 9);
    for (int y = 0; y < 4; y++) ASSERT_EQ(0, memcmp(out_generic + 9 * y, out_sse2 + 9 * y, 4)) << y;
    // One residual on every sample: the DC range's ends, the clipping
    // edges and zero, in place and apart.
    static const int kResiduals[] = {-512, -256, -255, -254, -1, 0, 1, 127, 128, 254, 255, 256, 512};
    for (int residual : kResiduals) {
      SCOPED_TRACE(residual);
      h264_add_constant_4x4_generic(residual, pred, 7, out_generic, 9);
      h264_add_constant_4x4_sse2(residual, pred, 7, out_sse2, 9);
      for (int y = 0; y < 4; y++) ASSERT_EQ(0, memcmp(out_generic + 9 * y, out_sse2 + 9 * y, 4)) << y;
      uint8_t in_place[28];
      memcpy(in_place, pred, sizeof in_place);
      h264_add_constant_4x4_sse2(residual, in_place, 7, in_place, 7);
      for (int y = 0; y < 4; y++) ASSERT_EQ(0, memcmp(out_generic + 9 * y, in_place + 7 * y, 4)) << y;
    }
  }
}

// Values the standard's formulas give, worked by hand.
TEST(H264Transform, DequantisationAtTheShiftBoundaries) {
  struct {
    int qp;
    int32_t coefficient;
    int scan;          // scan position
    int16_t expected;  // at its raster position
  } cases[] = {
      {23, 3, 0, (3 * 288 + 1) >> 1},  // 8.5.12.1: qP < 24 rounds and shifts right
      {24, 3, 0, 3 * 160},                       // qP 24: no shift
      {35, -2, 1, -2 * 368 * 2},  // mixed position, left shift 1
      {36, 1, 0, 160 * 4},
      {51, 32767, 15, 32767},  // saturates at the 16-bit bound
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.qp);
    int32_t block[16] = {};
    block[c.scan] = c.coefficient;
    int16_t out[16];
    h264_dequant_16_generic(block, c.qp, out);
    EXPECT_EQ(out[h264_zigzag_4x4[c.scan]], c.expected);
  }
}

// A block whose only coefficient is its DC: the shortcut and the full
// transform give the same samples.
TEST(H264Transform, DcShortcutEqualsTheFullTransform) {
  for (int qp : {0, 12, 23, 24, 35, 36, 51})
    for (int32_t dc : {1, -1, 7, -30, 200}) {
      SCOPED_TRACE(qp * 1000 + dc);
      int32_t coeffs[16] = {dc};
      const int32_t *blocks[1] = {coeffs};
      uint8_t total[1] = {1};
      uint8_t pred[16];
      for (int i = 0; i < 16; i++) pred[i] = static_cast<uint8_t>(i * 17);
      uint8_t shortcut[16], full[16];
      h264_transform_decode_4x4_single(total, blocks, nullptr, 0, qp, pred, 4, shortcut, 4);
      int16_t values[16];
      h264_dequant_16_generic(coeffs, qp, values);
      h264_idct_add_generic(values, pred, 4, full, 4);
      EXPECT_EQ(0, memcmp(shortcut, full, 16));
    }
}

// Intra16x16 with every AC block empty: each 4x4 block is the prediction
// plus (DC + 32) >> 6.
TEST(H264Transform, Intra16x16DcOnlyAddsAConstantPerBlock) {
  h264_macroblock_t mb{};
  h264_decode_info_t info{};
  mb.decode_info = &info;
  mb.qp_y = 28;
  for (auto &b : info.blocks) b = h264_zero_coeffs_block;
  for (int k = 0; k < 16; k++) info.coeffs[H264_BLOCK_LUMA_DC][k] = k % 3 - 1 + (k == 0) * 20;
  info.blocks[H264_BLOCK_LUMA_DC] = info.coeffs[H264_BLOCK_LUMA_DC];
  mb.total_coeff[H264_BLOCK_LUMA_DC] = 16;
  uint8_t pred[256], out[256];
  memset(pred, 100, sizeof pred);
  h264_transform_decode_intra_16x16(&mb, out, 16, pred);
  int16_t dc[16];
  h264_scan_hadamard_scale_generic(info.blocks[H264_BLOCK_LUMA_DC], dc, 28);
  for (int idx = 0; idx < 16; idx++) {
    const int x = 4 * (idx & 1) + 8 * ((idx >> 2) & 1), y = 4 * ((idx >> 1) & 1) + 8 * (idx >> 3);
    const int expected = std::clamp(100 + ((dc[idx] + 32) >> 6), 0, 255);
    for (int j = 0; j < 16; j++) EXPECT_EQ(out[(y + j / 4) * 16 + x + j % 4], expected) << idx;
  }
}

// The parser writes a block's table entry only for a block with levels, so
// a table may still name an earlier macroblock's levels for every other
// block: those must never reach the picture, DC blocks included.
TEST(H264Transform, EntriesOfBlocksWithoutLevelsAreNeverRead) {
  static int32_t stale_levels[16];
  for (int32_t &v : stale_levels) v = 500;
  h264_decode_info_t clean{}, stale{};
  h264_macroblock_t mb[2]{};
  h264_decode_info_t *infos[2] = {&clean, &stale};
  for (int m = 0; m < 2; m++) {
    h264_decode_info_t &info = *infos[m];
    mb[m].decode_info = &info;
    mb[m].qp_y = 28;
    mb[m].qp_cb = mb[m].qp_cr = 30;
    for (auto &b : info.blocks) b = m ? stale_levels : h264_zero_coeffs_block;
    for (int slot : {1, 5, H264_BLOCK_CB_AC + 1, H264_BLOCK_CR_AC + 2}) {
      info.coeffs[slot][1] = 3;
      info.coeffs[slot][4] = -2;
      info.blocks[slot] = info.coeffs[slot];
      mb[m].total_coeff[slot] = 2;
    }
  }
  uint8_t pred[256];
  for (int i = 0; i < 256; i++) pred[i] = static_cast<uint8_t>(40 + (i * 7) % 150);
  uint8_t luma[2][256], intra[2][256], cb[2][64], cr[2][64];
  for (int m = 0; m < 2; m++) {
    h264_transform_decode_4x4_common(infos[m]->blocks, pred, 16, luma[m], 16, mb[m].total_coeff, 16,
                                     H264_BLOCKS_LUMA, nullptr, mb[m].qp_y);
    h264_transform_decode_intra_16x16(&mb[m], intra[m], 16, pred);
    h264_transform_decode_chroma(&mb[m], cb[m], cr[m], 8, pred, pred + 64, 16);
  }
  EXPECT_EQ(0, memcmp(luma[0], luma[1], sizeof luma[0]));
  EXPECT_EQ(0, memcmp(intra[0], intra[1], sizeof intra[0]));
  EXPECT_EQ(0, memcmp(cb[0], cb[1], sizeof cb[0]));
  EXPECT_EQ(0, memcmp(cr[0], cr[1], sizeof cr[0]));
  // The coded blocks did change the prediction.
  EXPECT_NE(0, memcmp(luma[0], pred, 16));
}

TEST(H264FrameCheck, LineHash) {
  EXPECT_EQ(h264_frame_check_line_hash(0, 720), 299u);
  EXPECT_EQ(h264_frame_check_line_hash(1, 720), 342u);
}

}  // namespace
