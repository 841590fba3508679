// Motion-vector prediction, reference lookup, motion compensation and the
// lazily replicated margins, on hand-built pictures.

#include "codecs/video/h264/decoder/h264_inter_pred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/video/h264/common/h264_interpolate.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "tests/support/h264/h264_test_picture.h"

namespace {

// A neighbour as the table gives it.
struct nb {
  // '-' is for neighbours that do not exist at that address or that the rule must not use. The
  // set-up loop then writes nothing, so the macroblock stays as the picture helper made it.
  char kind;  // 'i' intra, 'p' inter, '-' left as the picture has it
  int ref_idx, mvx, mvy;
};

// In a picture 3 macroblocks wide, address 4 is the centre and has all four neighbours, 1 lies in
// the first row, 3 in the left column and 5 in the right one. want_x and want_y are the final
// vector, that is predictor plus mvd, in quarter samples.
struct mv_case {
  const char *name;
  int32_t addr;         // in a 3x3 picture
  // With 3 here and address 4, the macroblocks 0, 1 and 2 above belong to no part of the slice,
  // which leaves A (address 3) as the one available neighbour.
  int32_t first_mb;     // first_mb_in_slice
  nb left, top, top_right, top_left;
  int mb_type, part;    // 16x16, 16x8 or 8x16 partition, or P_Skip
  int ref_idx;          // of the current partition
  int mvdx, mvdy;
  int want_x, want_y;
};

// The median is taken per component: A (4, 1), B (8, -7) and C (-2, 3) give (4, 1), and an mvd of
// (-5, 9) turns that into (-1, 10). If exactly one neighbour has the wanted refIdx, its vector is
// taken whole, hence (8, -7) where only B matches. At the right column D stands in for C, so (4,
// 1), (8, -7) and (30, 30) give (8, 1). P_Skip without B must yield (0, 0) although ordinary
// prediction would copy A's (4, 1).
const mv_case kMvCases[] = {
    {"median of A, B and C", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_16x16, 0, 0, 0, 0, 4, 1},
    {"mvd is added", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_16x16, 0, 0, -5, 9, -1, 10},
    {"only B has the reference", 4, 0, {'p', 1, 4, 1}, {'p', 0, 8, -7}, {'p', 1, -2, 3},
     {'p', 0, 0, 0}, H264_MB_P_L0_16x16, 0, 0, 0, 0, 8, -7},
    {"intra neighbours count as refIdx -1", 4, 0, {'i', 0, 0, 0}, {'p', 0, 8, -7}, {'i', 0, 0, 0},
     {'p', 0, 0, 0}, H264_MB_P_L0_16x16, 0, 0, 0, 0, 8, -7},
    {"16x8 upper takes B", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_L0_16x8, 0, 0, 0, 0, 8, -7},
    {"16x8 upper, B other reference: median", 4, 0, {'p', 0, 20, 1}, {'p', 1, 8, -7},
     {'p', 0, -2, 3}, {'p', 0, 0, 0}, H264_MB_P_L0_L0_16x8, 0, 0, 0, 0, 8, 1},
    {"16x8 lower takes A", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_L0_16x8, 1, 0, 0, 0, 4, 1},
    {"8x16 left takes A", 4, 0, {'p', 0, 20, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_L0_8x16, 0, 0, 0, 0, 20, 1},
    {"8x16 right takes C", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_L0_L0_8x16, 1, 0, 0, 0, -2, 3},
    {"no above-right at the right column: D", 5, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'-'},
     {'p', 0, 30, 30}, H264_MB_P_L0_16x16, 0, 0, 0, 0, 8, 1},
    {"first row: B and C take A", 1, 0, {'p', 1, 4, 1}, {'-'}, {'-'}, {'-'}, H264_MB_P_L0_16x16, 0,
     0, 0, 0, 4, 1},
    {"neighbours before the slice are unavailable", 4, 3, {'p', 0, 4, 1}, {'p', 0, 8, -7},
     {'p', 0, -2, 3}, {'p', 0, 0, 0}, H264_MB_P_L0_16x16, 0, 0, 0, 0, 4, 1},
    {"P_Skip: median", 4, 0, {'p', 0, 4, 1}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'p', 0, 0, 0},
     H264_MB_P_SKIP, 0, 0, 0, 0, 4, 1},
    {"P_Skip: A unavailable", 3, 0, {'-'}, {'p', 0, 8, -7}, {'p', 0, -2, 3}, {'-'}, H264_MB_P_SKIP, 0,
     0, 0, 0, 0, 0},
    {"P_Skip: B unavailable", 1, 0, {'p', 0, 4, 1}, {'-'}, {'-'}, {'-'}, H264_MB_P_SKIP, 0, 0, 0, 0,
     0, 0},
    {"P_Skip: A zero with refIdx 0", 4, 0, {'p', 0, 0, 0}, {'p', 0, 8, -7}, {'p', 0, -2, 3},
     {'p', 0, 0, 0}, H264_MB_P_SKIP, 0, 0, 0, 0, 0, 0},
    {"P_Skip: A zero with refIdx 1 is not the rule", 4, 0, {'p', 1, 0, 0}, {'p', 0, 8, -7},
     {'p', 1, -2, 3}, {'p', 0, 0, 0}, H264_MB_P_SKIP, 0, 0, 0, 0, 8, -7},
    {"P_Skip: intra left, top zero with refIdx 0", 4, 0, {'i', 0, 0, 0}, {'p', 0, 0, 0},
     {'p', 0, -2, 3}, {'p', 0, 0, 0}, H264_MB_P_SKIP, 0, 0, 0, 0, 0, 0},
};

TEST(H264InterPred, MotionVectorPredictionCases) {
  for (const mv_case &c : kMvCases) {
    SCOPED_TRACE(c.name);
    auto pic = h264_test_picture_ctx(3, 3, nullptr);
    pic->slices[0].first_mb_in_slice = c.first_mb;
    // Order A, B, C, D, the same as in given. The offsets are plain address arithmetic for width 3
    // and know nothing of row ends: for address 5, C would come out as 3, in the same row, which
    // is why that table row marks C with '-'.
    const int32_t around[4] = {c.addr - 1, c.addr - 3, c.addr - 2, c.addr - 4};
    const nb *given[4] = {&c.left, &c.top, &c.top_right, &c.top_left};
    for (int i = 0; i < 4; i++) {
      // The address test protects the first row, where addresses above the picture come out
      // negative, for example 1 - 3 = -2.
      if (given[i]->kind == '-' || around[i] < 0) continue;
      h264_macroblock_t *n = &pic->macroblocks[around[i]];
      if (given[i]->kind == 'i') {
        h264_test_set_inter(n, 0, 99, 99);  // stale motion an intra type must hide
        // The type is written after the helper so that the intra type is what remains, with the
        // vector (99, 99) still stored beneath it.
        n->mb_type = H264_MB_I_16x16_FIRST;
      } else {
        h264_test_set_inter(n, given[i]->ref_idx, given[i]->mvx, given[i]->mvy);
      }
    }
    h264_macroblock_t *mb = &pic->macroblocks[c.addr];
    mb->mb_type = c.mb_type;
    mb->ref_idx_l0[c.part] = c.ref_idx;
    mb->mvd_l0[c.part][0][0] = static_cast<int16_t>(c.mvdx);
    mb->mvd_l0[c.part][0][1] = static_cast<int16_t>(c.mvdy);
    // The partition size tables start at P_L0_16x16, so the type is turned into an offset from it.
    const int t = c.mb_type - H264_MB_P_L0_16x16;
    int x, y;
    h264_inverse_macroblock_partition(c.part, c.mb_type, &x, &y);
    // The first partition's motion is in place when the second is derived;
    // the left neighbour's upper rows differ from its lower ones, so that A
    // and D give different results.
    if (c.part == 1) {
      // The macroblock's own blocks get refIdx 1 and (50, 50), which no expected result contains,
      // so a second partition that wrongly used the first one's motion would show. Type, refIdx
      // and mvd are then written again, since the helper sets up the macroblock as a whole.
      h264_test_set_inter(mb, 1, 50, 50);
      mb->mb_type = c.mb_type;
      mb->ref_idx_l0[c.part] = c.ref_idx;
      mb->mvd_l0[c.part][0][0] = mb->mvd_l0[c.part][0][1] = 0;
      // Blocks 0 to 7 are the upper two rows of 4x4 blocks in raster order. The lower 16x8
      // partition starts at row 8, so its A is block 11 of the left macroblock, still (4, 1),
      // while its D is block 7, now (-30, 20).
      for (int b = 0; b < 8; b++) {
        pic->macroblocks[c.addr - 1].mv_x[b] = -30;
        pic->macroblocks[c.addr - 1].mv_y[b] = 20;
      }
    }
    int flag, ref;
    int16_t mv[2];
    h264_derive_mv_refidx(pic.get(), mb, c.addr, c.part, 0, 16 * (c.addr % 3), x, y,
                          kMbPartWidth[t], kMbPartHeight[t], &flag, &ref, mv);
    EXPECT_EQ(flag, 1);
    // P_Skip has no coded refIdx and uses index 0 whatever the case table holds.
    EXPECT_EQ(ref, c.mb_type == H264_MB_P_SKIP ? 0 : c.ref_idx);
    EXPECT_EQ(mv[0], c.want_x);
    EXPECT_EQ(mv[1], c.want_y);
  }
}

// The fourth 4x4 of quadrant 0 must take D, not the undecoded block of
// quadrant 1 that lies above-right of it.
TEST(H264InterPred, FourByFourUsesDWhereAboveRightIsLater) {
  auto pic = h264_test_picture_ctx(3, 3, nullptr);
  h264_macroblock_t *mb = &pic->macroblocks[4];
  h264_test_set_inter(mb, 0, 0, 0);
  mb->mb_type = H264_MB_P_8x8;
  for (int i = 0; i < 4; i++) mb->sub_mb_type[i] = H264_SMB_P_L0_4x4;
  // Blocks 0, 1, 4 of the raster (A, B... of block 5) and quadrant 1 (stale).
  const int16_t blocks_x[16] = {20, 40, 99, 99, 60, 0, 99, 99, 0, 0, 0, 0, 0, 0, 0, 0};
  // Quadrant 1 is raster blocks 2, 3, 6 and 7, which hold 99 here. Block 2 is the one above-right
  // of block 5, the block being derived.
  for (int i = 0; i < 16; i++) mb->mv_x[i] = blocks_x[i];
  for (int i = 0; i < 16; i++) mb->mv_y[i] = 0;
  int flag, ref;
  int16_t mv[2];
  h264_derive_mv_refidx(pic.get(), mb, 4, 0, 3, 16, 4, 4, 4, 4, &flag, &ref, mv);
  // A = 60 (block 4), B = 40 (block 1), D = 20 (block 0): median 40.
  EXPECT_EQ(mv[0], 40);
  mb->mv_x[2] = 10;  // were C used, the median would be 40 too; make it differ
  mb->mv_x[0] = 50;
  // Now A = 60, B = 40 and D = 50 give 50, whereas block 2 in D's place would give the median of
  // 60, 40 and 10, which is 40.
  h264_derive_mv_refidx(pic.get(), mb, 4, 0, 3, 16, 4, 4, 4, 4, &flag, &ref, mv);
  EXPECT_EQ(mv[0], 50);
}

// A 48x48 reference and a current picture of the same size, with the reference at index 0 of list
// 0. The luma margins are left unfilled so that prediction has to fill them itself. entry and pic
// hold pointers to sibling members, so a fixture must stay where it was constructed. The fixed
// seed makes each run repeatable.
struct mc_fixture {
  static constexpr int kMbs = 3;
  std::mt19937 rng{31};
  h264_test_image reference{16 * kMbs, 16 * kMbs}, current{16 * kMbs, 16 * kMbs};
  // Zeroed edge flags mean that no luma margin has been filled yet. They must go together with a
  // reference whose margins are really unfilled, or the tests would not exercise the filling.
  h264_ref_pic_t entry{};
  std::unique_ptr<h264_picture_ctx_t> pic;
  mc_fixture() {
    reference.randomise(rng);
    reference.replicate_margins(1, 2);  // chroma margins are filled eagerly
    entry.image = &reference.image;
    pic = h264_test_picture_ctx(kMbs, kMbs, &current.image);
    // Until this is set, h264_reference_entry returns null even for a valid list entry.
    pic->slices[0].ref_lists_built = 1;
    pic->slices[0].ref_pic_list0[0] = &entry;
  }
};

TEST(H264InterPred, FarVectorPredictsTheCornerSample) {
  mc_fixture f;
  h264_macroblock_t *mb = &f.pic->macroblocks[0];
  // -400 quarter samples are -100 whole samples, so the block spans -100 to -85 in both
  // directions, far outside the 20-sample margin. Replication makes each sample there equal to the
  // corner sample (0, 0).
  h264_test_set_inter(mb, 0, -400, -400);
  // The whole-macroblock prediction writes chroma with pitch 16 too, so 8 rows need 128 bytes
  // rather than 64.
  uint8_t luma[256], cb[128], cr[128];
  h264_pred_inter_partition_16x16(f.pic.get(), mb, 0, luma, cb, cr);
  for (uint8_t v : luma) ASSERT_EQ(v, f.reference.at(0, 0, 0));
  EXPECT_TRUE(f.entry.edge_flags[0] & H264_EDGE_CORNER_TOP_LEFT);
  // (-20, -20) is the outermost sample of the margin, so this shows the corner is filled to its
  // full depth.
  EXPECT_EQ(f.reference.at(0, -20, -20), f.reference.at(0, 0, 0));
  EXPECT_FALSE(f.pic->bad);
  // The motion fields keep the vector as given, because later macroblocks predict from it. A
  // position limited for reading must not leak into them.
  for (int i = 0; i < 16; i++) EXPECT_EQ(mb->mv_x[i], -400);
}

TEST(H264InterPred, RightMarginIsFilledOncePerBand) {
  mc_fixture f;
  const int W = f.reference.image.width;
  h264_macroblock_t *mb = &f.pic->macroblocks[2];  // right column, band 0
  // The block starts at column 32 and moves to 34, so it reads columns 34 to 49 while the last
  // picture column is 47. The vector is whole and horizontal, so rows 0 to 15 suffice and no other
  // margin or corner is needed.
  h264_test_set_inter(mb, 0, 8, 0);                // 2 samples past the edge
  uint8_t luma[256], cb[128], cr[128];
  h264_pred_inter_partition_16x16(f.pic.get(), mb, 2, luma, cb, cr);
  EXPECT_EQ(f.entry.edge_flags[H264_EDGE_RIGHT_BANDS], 1);
  EXPECT_EQ(f.entry.edge_flags[H264_EDGE_LEFT_BANDS], 0);
  EXPECT_EQ(f.entry.edge_flags[0], 0);
  EXPECT_EQ(f.reference.at(0, W + 19, 15), f.reference.at(0, W - 1, 15));
  // Row 16 starts the next band of 16 rows. 0xEE is what this margin sample holds as long as
  // nothing has filled it.
  EXPECT_EQ(f.reference.at(0, W, 16), 0xEE) << "band 1 is not touched";
  EXPECT_EQ(luma[15], f.reference.at(0, W - 1, 0));
  // A second block in the band reads what is there without writing again.
  f.reference.at(0, W + 1, 3) = 7;
  // The band's bit is already set, so the changed sample survives. It is at column 49, which is 34
  // + 15 and therefore appears in the last column of the predicted row 3.
  h264_pred_inter_partition_16x16(f.pic.get(), mb, 2, luma, cb, cr);
  EXPECT_EQ(f.reference.at(0, W + 1, 3), 7);
  EXPECT_EQ(luma[3 * 16 + 15], 7);
}

// In a picture one macroblock wide a block can reach past both sides.
TEST(H264InterPred, OneMacroblockWidePictureFillsBothSides) {
  std::mt19937 rng(32);
  h264_test_image reference(16, 16), current(16, 16);
  reference.randomise(rng);
  reference.replicate_margins(1, 2);
  h264_ref_pic_t entry{};
  entry.image = &reference.image;
  auto pic = h264_test_picture_ctx(1, 1, &current.image);
  pic->slices[0].ref_lists_built = 1;
  pic->slices[0].ref_pic_list0[0] = &entry;
  h264_macroblock_t *mb = &pic->macroblocks[0];
  // -3 splits into -1 whole and 1 quarter, since the whole part rounds down. The six-tap filter
  // needs 2 samples before and 3 after the block, so the region covers columns -3 to 17 and rows
  // -2 to 18 of a picture whose last row and column are 15.
  h264_test_set_inter(mb, 0, -3, 1);  // x -1 + 1/4, y + 1/4
  uint8_t luma[256], cb[128], cr[128];
  h264_pred_inter_partition_16x16(pic.get(), mb, 0, luma, cb, cr);
  EXPECT_EQ(entry.edge_flags[H264_EDGE_LEFT_BANDS], 1);
  EXPECT_EQ(entry.edge_flags[H264_EDGE_RIGHT_BANDS], 1);
  EXPECT_EQ(entry.edge_flags[0], H264_EDGE_CORNER_TOP_LEFT | H264_EDGE_CORNER_TOP_RIGHT |
                                     H264_EDGE_CORNER_BOTTOM_LEFT | H264_EDGE_CORNER_BOTTOM_RIGHT);
  // The copy is taken after the prediction and its planes are placed at the same offsets in its
  // own memory, so replicating it leaves the reference under test as the prediction left it.
  h264_test_image full = reference;
  for (int p = 0; p < 3; p++)
    full.image.plane[p] = full.memory.data() + (reference.image.plane[p] - reference.memory.data());
  full.replicate_margins(0, 0);
  uint8_t want[256];
  h264_luma_block_interpolate(-1, 0, 1, 1, 16, 16, full.image.plane[0], full.image.pitch[0], want, 16);
  EXPECT_EQ(0, memcmp(luma, want, sizeof want));
  // In a picture of one macroblock, one band on each side, one strip above and below and the four
  // corners make up the whole luma margin, so the complete memory can be compared.
  EXPECT_EQ(reference.memory, full.memory) << "every margin sample the block reads is filled";
}

// The margin maps reach the largest picture the parser admits, 240 x 135
// macroblocks, within the entry's flags.
TEST(H264InterPred, MarginMapsCoverTheLargestPicture) {
  std::mt19937 rng(33);
  struct shape {
    // byte and bit name the single edge flag the prediction should set.
    int wm, hm, addr, mvx, mvy, byte;
    uint8_t bit;
  };
  // Each vector is 20 whole samples, which puts the block entirely inside one margin without
  // touching a corner. Row 130 lands in byte 1 + 16 = 17, bit 2, in the last byte before the right
  // bands begin at 18. Column 239 lands in byte 35 + 29 = 64, bit 7, the last bit before the
  // bottom strips at 65. These are the places where neighbouring maps would collide if one were
  // too short.
  const shape shapes[] = {
      {1, 135, 130, -80, 0, H264_EDGE_LEFT_BANDS + 130 / 8, 1 << (130 % 8)},
      {1, 135, 134, 0, 80, H264_EDGE_BOTTOM_STRIPS, 1},
      {240, 1, 239, 80, 0, H264_EDGE_RIGHT_BANDS, 1},
      {240, 1, 239, 0, -80, H264_EDGE_TOP_STRIPS + 239 / 8, 1 << (239 % 8)},
  };
  for (const shape &s : shapes) {
    h264_test_image reference(16 * s.wm, 16 * s.hm), current(16 * s.wm, 16 * s.hm);
    reference.randomise(rng);
    reference.replicate_margins(1, 2);
    h264_ref_pic_t entry{};
    entry.image = &reference.image;
    auto pic = h264_test_picture_ctx(s.wm, s.hm, &current.image);
    pic->slices[0].ref_lists_built = 1;
    pic->slices[0].ref_pic_list0[0] = &entry;
    h264_macroblock_t *mb = &pic->macroblocks[s.addr];
    h264_test_set_inter(mb, 0, s.mvx, s.mvy);
    uint8_t luma[256], cb[128], cr[128];
    h264_pred_inter_partition_16x16(pic.get(), mb, s.addr, luma, cb, cr);
    uint8_t want[98] = {};
    want[s.byte] = s.bit;
    // Comparing the whole array also proves that no bit of another map was set.
    EXPECT_EQ(0, memcmp(entry.edge_flags, want, sizeof want)) << s.wm << "x" << s.hm;
    const int x = 16 * (s.addr % s.wm) + s.mvx / 4, y = 16 * (s.addr / s.wm) + s.mvy / 4;
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        // Clamping the coordinates to the picture is what replicated margins amount to, so the
        // expected value never depends on the margin memory.
        const int cx = std::clamp(x + i, 0, 16 * s.wm - 1), cy = std::clamp(y + j, 0, 16 * s.hm - 1);
        ASSERT_EQ(luma[16 * j + i], reference.at(0, cx, cy)) << s.wm << "x" << s.hm;
      }
  }
}

TEST(H264InterPred, UnusableSubMacroblockTypeIsGrey) {
  mc_fixture f;
  h264_macroblock_t *mb = &f.pic->macroblocks[4];
  h264_test_set_inter(mb, 0, 0, 0);
  mb->mb_type = H264_MB_P_8x8;
  // Index 1 is the top-right 8x8 quadrant: luma columns 8 to 15 and rows 0 to 7, chroma columns 4
  // to 7 and rows 0 to 3.
  mb->sub_mb_type[1] = H264_SMB_INVALID;
  uint8_t luma[256], cb[64], cr[64];
  h264_pred_inter_macroblock_fast(f.pic.get(), mb, 4, luma, 16, cb, cr, 8);
  EXPECT_TRUE(f.pic->bad);
  EXPECT_EQ(mb->ref_idx[1], -1);
  EXPECT_EQ(luma[8], 128);
  EXPECT_EQ(luma[7 * 16 + 15], 128);
  // The other quadrants are still predicted: macroblock 4 starts at (16, 16) and its first sample
  // is a plain copy from there.
  EXPECT_EQ(luma[0], f.reference.at(0, 16, 16));
  EXPECT_EQ(cb[4], 128);
}

TEST(H264InterPred, MissingReferenceMarksBadAndPredictsGrey) {
  mc_fixture f;
  uint8_t luma[256], cb[128], cr[128];
  // 17 is above the highest index the lookup accepts, 1 is within range but has no entry in the
  // list, and -1 is negative. The three take different ways to the same null result.
  for (int ref : {17, 1, -1}) {
    f.pic->bad = false;
    // The buffer starts with another value, so the 128s can only come from this call.
    memset(luma, 3, sizeof luma);
    h264_macroblock_t *mb = &f.pic->macroblocks[0];
    h264_test_set_inter(mb, ref, 0, 0);
    h264_pred_inter_partition_16x16(f.pic.get(), mb, 0, luma, cb, cr);
    EXPECT_TRUE(f.pic->bad) << ref;
    for (uint8_t v : luma) ASSERT_EQ(v, 128);
    // Chroma covers 8x8 samples at pitch 16; the right half of each row is not part of the
    // prediction and is not checked.
    for (int i = 0; i < 64; i++) ASSERT_EQ(cb[16 * (i / 8) + i % 8], 128);
  }
  // Not built lists, and a reference of another size, are missing too.
  f.pic->bad = false;
  f.pic->slices[0].ref_lists_built = 0;
  h264_pred_inter_partition_16x16(f.pic.get(), &f.pic->macroblocks[0], 0, luma, cb, cr);
  EXPECT_TRUE(f.pic->bad);
  f.pic->slices[0].ref_lists_built = 1;
  h264_test_image small(16, 16);
  f.entry.image = &small.image;
  f.pic->bad = false;
  h264_pred_inter_partition_16x16(f.pic.get(), &f.pic->macroblocks[0], 0, luma, cb, cr);
  EXPECT_TRUE(f.pic->bad);
}

// Every partition shape with random vectors, near and beyond the border:
// the lazily filled reference predicts what a fully replicated copy does.
TEST(H264InterPred, LazyMarginsPredictAsAFullyReplicatedReference) {
  mc_fixture f;
  h264_test_image full(f.reference.image.width, f.reference.image.height);
  full.memory = f.reference.memory;
  full.image.plane[0] = full.memory.data() + (f.reference.image.plane[0] - f.reference.memory.data());
  full.image.plane[1] = full.memory.data() + (f.reference.image.plane[1] - f.reference.memory.data());
  full.image.plane[2] = full.memory.data() + (f.reference.image.plane[2] - f.reference.memory.data());
  // Only luma is replicated here, since the fixture already filled the chroma margins before the
  // memory was copied.
  full.replicate_margins(0, 0);
  const int types[] = {H264_MB_P_L0_16x16, H264_MB_P_L0_L0_16x8, H264_MB_P_L0_L0_8x16, H264_MB_P_8x8};
  for (int round = 0; round < 300; round++) {
    const int32_t addr = static_cast<int32_t>(f.rng() % 9);
    h264_macroblock_t *mb = &f.pic->macroblocks[addr];
    // Clearing the macroblock also clears its slice pointer, which reference lookup needs, so it
    // is set again. The other macroblocks keep the motion of earlier rounds, which varies the
    // predictors.
    memset(mb, 0, sizeof *mb);
    mb->slice = &f.pic->slices[0];
    mb->mb_type = types[round % 4];
    for (int p = 0; p < 4; p++) {
      mb->sub_mb_type[p] = static_cast<int>(f.rng() % 4);
      // The differences lie between -160 and 160 quarter samples, up to 40 samples either way,
      // enough to leave the 48x48 picture from any macroblock.
      for (int s = 0; s < 4; s++)
        for (int k = 0; k < 2; k++)
          mb->mvd_l0[p][s][k] = static_cast<int16_t>(static_cast<int>(f.rng() % 321) - 160);
    }
    uint8_t luma[2][16 * 16], cb[2][8 * 8], cr[2][8 * 8];
    h264_pred_inter_macroblock_fast(f.pic.get(), mb, addr, luma[0], 16, cb[0], cr[0], 8);
    // The same motion from the eagerly replicated copy, partition by
    // partition, from the vectors the derivation stored.
    f.entry.image = &full.image;
    // The type offset indexes the partition count and size tables, as in the vector cases above.
    const int t = mb->mb_type - H264_MB_P_L0_16x16;
    const int mb_x = 16 * (addr % 3), mb_y = 16 * (addr / 3);
    for (int p = 0; p < h264_num_mb_part_array[t]; p++) {
      const bool sub = mb->mb_type == H264_MB_P_8x8;
      // Only P_8x8 divides its partitions further; the other types have a single sub-partition at
      // offset (0, 0).
      const int subs = sub ? kNumSubMbPartP[mb->sub_mb_type[p]] : 1;
      for (int s = 0; s < subs; s++) {
        int x, y, sx = 0, sy = 0;
        h264_inverse_macroblock_partition(p, mb->mb_type, &x, &y);
        if (sub) h264_inverse_sub_macroblock_partition(mb, p, s, &sx, &sy);
        const int w = sub ? kSubMbPartWidthHeight[mb->sub_mb_type[p]][0] : kMbPartWidth[t];
        const int h = sub ? kSubMbPartWidthHeight[mb->sub_mb_type[p]][1] : kMbPartHeight[t];
        // The partition's final vector, as its 4x4 blocks' motion holds it.
        const int b = 4 * ((y + sy) / 4) + (x + sx) / 4;
        // The single-partition function takes the final vector from mvd_l0 and adds no predictor,
        // so the parsed difference is replaced by the derived motion.
        mb->mvd_l0[p][s][0] = mb->mv_x[b];
        mb->mvd_l0[p][s][1] = mb->mv_y[b];
        h264_pred_inter_partition_internal(f.pic.get(), mb, p, s, mb_x, mb_y, x + sx, y + sy, w, h,
                                           luma[1], 16, cb[1], cr[1], 8);
      }
    }
    // The lazily filled image must be back in place before the next round, or that round would
    // compare the replicated copy with itself.
    f.entry.image = &f.reference.image;
    ASSERT_EQ(0, memcmp(luma[0], luma[1], sizeof luma[0])) << "round " << round;
    ASSERT_EQ(0, memcmp(cb[0], cb[1], sizeof cb[0])) << "round " << round;
    ASSERT_EQ(0, memcmp(cr[0], cr[1], sizeof cr[0])) << "round " << round;
    ASSERT_FALSE(f.pic->bad);
  }
}

TEST(H264InterPred, SkipRowPredictsAndReportsProgress) {
  mc_fixture f;
  for (int a = 0; a < 3; a++) f.pic->macroblocks[a].mb_type = H264_MB_P_SKIP;
  std::vector<int> progress;
  h264_decode_skip_macroblocks_row(
      f.pic.get(), 0, 3,
      [](void *arg, int32_t columns) { static_cast<std::vector<int> *>(arg)->push_back(columns); },
      &progress);
  ASSERT_FALSE(progress.empty());
  // One report may cover several macroblocks, so the test fixes only that the values do not
  // decrease and that the last one is the full row of 3.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 3);
  // The first row has no B: every skip vector is (0, 0), a plain copy.
  for (int p = 0; p < 3; p++)
    for (int y = 0; y < (p ? 8 : 16); y++)
      for (int x = 0; x < f.current.plane_width(p); x++)
        ASSERT_EQ(f.current.at(p, x, y), f.reference.at(p, x, y)) << p << " " << x << "," << y;
  EXPECT_EQ(f.pic->macroblocks[2].ref_idx[3], 0);
  EXPECT_EQ(f.pic->macroblocks[2].pred_flag_l0[3], 1);
}

// Skipped macroblocks sharing a whole-sample vector are copied together;
// each must still equal its own prediction, at the edge and in fractions.
TEST(H264InterPred, SkipRunsEqualTheirMacroblocksOwnPrediction) {
  // The vectors are whole in luma and chroma (-8 is 2 luma samples and 1 chroma sample),
  // fractional in both, past the right edge (macroblock 5 reads columns 34 to 49 of 48), and whole
  // in luma only: -4 is 1 luma sample but half a chroma sample.
  const struct {
    const char *name;
    int mvx, mvy;          // of the row above and the run's left neighbour
    int16_t run_mv[2][2];  // the two skipped macroblocks' vectors
  } cases[] = {
      {"one strip left and up", -8, -8, {{-8, -8}, {-8, -8}}},
      {"fractional", -3, 1, {{-3, 1}, {-3, 1}}},
      {"past the right edge", 8, 0, {{8, 0}, {8, 0}}},
      {"luma whole, chroma half", -4, 0, {{-4, 0}, {-4, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mc_fixture f;
    // Macroblocks 0 to 3 are the row above and the left neighbour. As they share one nonzero
    // vector with refIdx 0, the P_Skip zero rule does not apply and the median is that same vector
    // for both skipped macroblocks.
    for (int a = 0; a < 4; a++) h264_test_set_inter(&f.pic->macroblocks[a], 0, c.mvx, c.mvy);
    for (int a = 4; a < 6; a++) f.pic->macroblocks[a].mb_type = H264_MB_P_SKIP;
    // The run starts at address 4, column 1 of the second row. A null callback is accepted when no
    // progress is wanted.
    h264_decode_skip_macroblocks_row(f.pic.get(), 4, 2, nullptr, nullptr);
    for (int k = 0; k < 2; k++) {
      // Working on a copy keeps the picture's own macroblock untouched by the fields filled in
      // below.
      h264_macroblock_t mb = f.pic->macroblocks[4 + k];
      ASSERT_EQ(mb.mv_x[15], c.run_mv[k][0]);
      ASSERT_EQ(mb.mv_y[15], c.run_mv[k][1]);
      // A skipped macroblock has no parsed refIdx or vector, so the derived motion is entered
      // where the 16x16 prediction reads it.
      mb.ref_idx_l0[0] = 0;
      mb.mvd_l0[0][0][0] = mb.mv_x[0];
      mb.mvd_l0[0][0][1] = mb.mv_y[0];
      uint8_t luma[256], cb[128], cr[128];
      h264_pred_inter_partition_16x16(f.pic.get(), &mb, 4 + k, luma, cb, cr);
      const int x0 = 16 * (1 + k), y0 = 16;
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) ASSERT_EQ(f.current.at(0, x0 + x, y0 + y), luma[16 * y + x]) << k;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          // The macroblock's chroma origin is half its luma origin, and cb and cr have pitch 16
          // although the block is 8 wide.
          ASSERT_EQ(f.current.at(1, x0 / 2 + x, y0 / 2 + y), cb[16 * y + x]) << k;
          ASSERT_EQ(f.current.at(2, x0 / 2 + x, y0 / 2 + y), cr[16 * y + x]) << k;
        }
    }
    EXPECT_FALSE(f.pic->bad);
  }
}

}  // namespace
