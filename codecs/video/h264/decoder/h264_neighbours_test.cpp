// Neighbour derivation, nC, partition positions and the enumerations' names.

#include "codecs/video/h264/decoder/h264_neighbours.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codecs/video/h264/decoder/h264_decoder.h"

namespace {

h264_picture_info_t picture(int width, int height) {
  h264_picture_info_t info{};
  info.width_in_mbs = width;
  info.height_in_mbs = height;
  info.size_in_mbs = width * height;
  info.width_in_mbs_reciprocal = (width - 1 + (1 << 23)) / width;
  info.mb_width_c = 8;
  info.mb_height_c = 8;
  info.chroma_array_type = 1;
  return info;
}

TEST(H264Neighbours, DerivedMacroblocks) {
  h264_picture_info_t info = picture(4, 3);
  struct {
    int first_mb, addr, xn, yn;
    bool chroma;
    bool available;
    int32_t n;
    int xw, yw;
  } cases[] = {
      {0, 5, 3, 4, false, true, 5, 3, 4},      // inside
      {0, 5, -1, 0, false, true, 4, 15, 0},    // A
      {0, 4, -1, 0, false, false, -1, 15, 0},  // A of the first column
      {5, 5, -1, 0, false, false, -1, 15, 0},  // A in the previous slice
      {0, 5, 0, -1, false, true, 1, 0, 15},    // B
      {2, 5, 0, -1, false, false, -1, 0, 15},  // B before the slice
      {0, 5, 16, -1, false, true, 2, 0, 15},   // C
      {0, 7, 16, -1, false, false, -1, 0, 15}, // C of the last column
      {0, 5, -1, -1, false, true, 0, 15, 15},  // D
      {0, 5, -1, -1, true, true, 0, 7, 7},     // D in chroma
      {0, 5, 16, 0, false, false, -1, 0, 0},   // right: never
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.addr << " (" << c.xn << "," << c.yn << ")");
    h264_slice_header_t slice{};
    slice.first_mb_in_slice = c.first_mb;
    int32_t n;
    bool available;
    int xw, yw;
    h264_derive_neighbour_mb(&info, &slice, c.chroma, c.addr, c.xn, c.yn, &n, &available, &xw, &yw);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(xw, c.xw);
    EXPECT_EQ(yw, c.yw);
  }
}

TEST(H264Neighbours, CoefficientContext) {
  h264_picture_info_t info = picture(4, 3);
  std::unique_ptr<h264_macroblock_t[]> mbs(new h264_macroblock_t[12]());
  h264_slice_header_t slice{};
  slice.first_mb_in_slice = 4;  // macroblock 1 above lies in another slice
  mbs[4].mb_type = H264_MB_I_PCM;
  mbs[5].mb_type = H264_MB_P_L0_16x16;
  mbs[1].total_coeff[10] = 9;
  uint8_t *entry = nullptr;
  // Block 0: left is I_PCM (16), upper is unavailable.
  EXPECT_EQ(h264_cavlc_lookup_nc(&info, &slice, mbs.get(), 5, H264_Ce_LumaLevel, 0, 0, &entry), 16);
  EXPECT_EQ(entry, &mbs[5].total_coeff[0]);
  // Block 3 has both neighbours inside: (2 + 5 + 1) >> 1.
  mbs[5].total_coeff[1] = 5;
  mbs[5].total_coeff[2] = 2;
  EXPECT_EQ(h264_cavlc_lookup_nc(&info, &slice, mbs.get(), 5, H264_Ce_LumaLevel, 3, 0, &entry), 4);
  // A skipped left neighbour counts 0; chroma AC of Cr uses the Cr counts.
  mbs[4].mb_type = H264_MB_P_SKIP;
  mbs[5].total_coeff[H264_BLOCK_CR_AC] = 6;
  EXPECT_EQ(h264_cavlc_lookup_nc(&info, &slice, mbs.get(), 5, H264_Ce_ChromaACLevel, 1, 1, &entry),
            6);
  EXPECT_EQ(h264_cavlc_lookup_nc(&info, &slice, mbs.get(), 5, H264_Ce_ChromaDCLevel, 0, 1, &entry),
            -1);
  EXPECT_EQ(entry, &mbs[5].total_coeff[H264_BLOCK_CR_DC]);
}

// The edge flags against their definition: an edge segment has
// coefficients on either side; a skipped or missing neighbour has none.
TEST(H264Neighbours, CoefficientEdgeFlags) {
  auto nonzero = [](const h264_macroblock_t *m, int x, int y) {
    return m && m->mb_type != H264_MB_P_SKIP && m->total_coeff[h264_luma_block(x, y)] != 0;
  };
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (int round = 0; round < 300; round++) {
    h264_macroblock_t mb{}, left{}, up{};
    for (h264_macroblock_t *m : {&mb, &left, &up}) {
      m->mb_type = H264_MB_P_L0_16x16;
      for (int i = 0; i < 16; i++) m->total_coeff[i] = static_cast<uint8_t>(next() % 3 == 0 ? next() % 17 : 0);
    }
    if (round % 5 == 1) left.mb_type = H264_MB_P_SKIP;
    const h264_macroblock_t *l = round % 7 == 2 ? nullptr : &left, *u = round % 11 == 3 ? nullptr : &up;
    uint32_t expected = 0;
    for (int e = 0; e < 4; e++)
      for (int k = 0; k < 4; k++) {
        if (nonzero(&mb, k, e) || (e > 0 ? nonzero(&mb, k, e - 1) : nonzero(u, k, 3))) expected |= 1u << (4 * k + e);
        if (nonzero(&mb, e, k) || (e > 0 ? nonzero(&mb, e - 1, k) : nonzero(l, 3, k)))
          expected |= 1u << (16 + 4 * e + k);
      }
    h264_set_coeff_edge_flags(&mb, l, u);
    ASSERT_EQ(mb.coeff_edge_flags, expected) << "round " << round;
    EXPECT_TRUE(mb.nz_valid);
  }
}

TEST(H264Neighbours, Partitions) {
  int x, y, part, sub;
  EXPECT_EQ(h264_inverse_macroblock_partition(1, H264_MB_P_L0_L0_16x8, &x, &y), 3);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 8);
  h264_inverse_macroblock_partition(1, H264_MB_P_L0_L0_8x16, &x, &y);
  EXPECT_EQ(x, 8);
  EXPECT_EQ(y, 0);
  h264_inverse_macroblock_partition(3, H264_MB_P_8x8, &x, &y);
  EXPECT_EQ(x, 8);
  EXPECT_EQ(y, 8);
  int subs[4] = {0, 1, 2, 3};
  h264_forward_macroblock_partition(12, 4, H264_MB_P_8x8, subs, &part, &sub);
  EXPECT_EQ(part, 1);  // 8x4 in the upper right quadrant: its lower half
  EXPECT_EQ(sub, 1);
  h264_forward_macroblock_partition(4, 12, H264_MB_P_8x8, subs, &part, &sub);
  EXPECT_EQ(part, 2);  // 4x8: the right half
  EXPECT_EQ(sub, 1);
  h264_forward_macroblock_partition(12, 12, H264_MB_P_L0_L0_16x8, subs, &part, &sub);
  EXPECT_EQ(part, 1);
  EXPECT_EQ(sub, 0);
  h264_macroblock_t mb{};
  mb.mb_type = H264_MB_P_8x8;
  mb.sub_mb_type[3] = 3;
  h264_inverse_sub_macroblock_partition(&mb, 3, 3, &x, &y);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 4);
}

TEST(H264Neighbours, Names) {
  EXPECT_STREQ(h264_mb_type_to_string(59), "H264_MB_UNKNOWN");
  EXPECT_STREQ(h264_mb_type_to_string(-1), "H264_MB_UNKNOWN");
  EXPECT_STREQ(h264_mb_type_to_string(0), "H264_MB_I_NxN");
  EXPECT_STREQ(h264_mb_type_to_string(1), "H264_MB_I_16x16_0_0_0");
  EXPECT_STREQ(h264_mb_type_to_string(5), "H264_MB_I_16x16_0_1_0");
  EXPECT_STREQ(h264_mb_type_to_string(24), "H264_MB_I_16x16_3_2_1");
  EXPECT_STREQ(h264_mb_type_to_string(33), "H264_MB_P_SKIP");
  EXPECT_STREQ(h264_mb_type_to_string(55), "H264_MB_B_BI_BI_8x16");
  EXPECT_STREQ(h264_mb_type_to_string(58), "H264_MB_P_INFERRED");
  EXPECT_STREQ(h264_sub_mb_type_to_string(17), "H264_SMB_INVALID");
  EXPECT_STREQ(h264_sub_mb_type_to_string(18), "H264_MB_UNKNOWN");
  EXPECT_STREQ(h264_intra16x16_pred_mode_to_string(4), "H264_INTRA16X16_UNKNOWN");
  EXPECT_STREQ(h264_intra_chroma_pred_mode_to_string(3), "H264_INTRA_CHROMA_PRED_MODE_PLANE");
  EXPECT_STREQ(h261_residual_block_type_to_str(8), "H264_Ce_Unknown");
  EXPECT_EQ(h264_get_mb_type_name(4, 0), H264_MB_P_8x8ref0);
  EXPECT_EQ(h264_get_mb_type_name(5, 3), H264_MB_I_NxN);
  EXPECT_EQ(h264_get_mb_type_name(0, 1), H264_MB_B_Direct_16x16);
  EXPECT_EQ(h264_get_mb_type_name(7, 4), H264_MB_SI);
  EXPECT_EQ(h264_get_mb_type_name(7, 9), H264_MB_UNKNOWN);
}

}  // namespace
