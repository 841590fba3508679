#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/log_capture.h"

namespace {

using decoder = h264_test_decoder;

h264_test_slice idr_slice(int first_mb = 0, int idr_pic_id = 0, int mbs = 1) {
  h264_test_slice s;
  s.mbs = mbs;
  s.idr = true;
  s.slice_type = 7;
  s.first_mb = first_mb;
  s.idr_pic_id = idr_pic_id;
  return s;
}

h264_test_slice p_slice(int frame_num, int first_mb = 0, int mbs = 1) {
  h264_test_slice s;
  s.mbs = mbs;
  s.frame_num = frame_num;
  s.first_mb = first_mb;
  return s;
}

TEST(H264SliceHeader, PictureBoundaries) {
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(idr_slice(0, 3, 40))), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(idr_slice(40, 3))), ERROR_SUCCESS);
  EXPECT_EQ(d->slice_count, 2);
  EXPECT_EQ(d->pictures_finished, 0u);
  // Every picture here lacks most of its macroblocks: each one finished is
  // concealed and bad, so from then on every unit asks for an intra picture.
  EXPECT_EQ(d.feed(h264_make_slice(idr_slice(0, 4))), ERROR_INTRA_NEEDED);  // new idr_pic_id
  EXPECT_EQ(d->pictures_finished, 1u);
  EXPECT_EQ(d.feed(h264_make_slice(p_slice(1, 0, 40))), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d.feed(h264_make_slice(p_slice(1, 40))), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->pictures_finished, 2u);
  EXPECT_EQ(d->slice_count, 2);
  EXPECT_EQ(d.feed(h264_make_slice(p_slice(1, 0, 40))), ERROR_INTRA_NEEDED);  // first_mb goes back
  EXPECT_EQ(d->pictures_finished, 3u);
  // A change of PPS starts a new picture as well.
  ASSERT_EQ(d.feed(h264_make_pps({.id = 1})), ERROR_INTRA_NEEDED);
  h264_test_slice other = p_slice(1, 40);
  other.pps_id = 1;
  // The new picture lacks its macroblocks 0 to 39: concealed, so it is bad.
  EXPECT_EQ(d.feed(h264_make_slice(other)), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->pictures_finished, 4u);
  EXPECT_EQ(d->syntax_errors, 0u);
  EXPECT_EQ(d->decode_errors, 0u);
  EXPECT_EQ(d->frames_error, 4u);
}

TEST(H264SliceHeader, MissingParameterSetsAskForAnIntraPicture) {
  log_capture log(DEBUG_LEVEL_WARNING);
  decoder d;
  h264_test_slice s = idr_slice();
  s.pps_id = 3;
  EXPECT_EQ(d.feed(h264_make_slice(s)), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: picture parameter set 3 not found."));
  EXPECT_EQ(d->cur_pic, nullptr);
  EXPECT_EQ(d->syntax_errors, 0u);
  ASSERT_EQ(d.feed(h264_make_pps({.id = 3, .sps_id = 2})), ERROR_SUCCESS);
  EXPECT_EQ(d.feed(h264_make_slice(s)), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: sequence parameter set id 2 not found."));
}

TEST(H264SliceHeader, FieldLimits) {
  struct {
    int override_l0, qp_init, qp_delta;
    error_code reader_rc;  // 13 counts a syntax error, 3 does not
    const char *text;
  } cases[] = {
      {15, 0, 0, ERROR_SUCCESS, nullptr},
      {16, 0, 0, ERROR_NOT_SUPPORTED, "num_ref_idx_l0_active_minus1 16 unsupported."},
      {17, 0, 0, ERROR_SYNTAX, "17 out of range (0-16) for num_ref_idx_l0_active_minus1."},
      {-1, 0, 52, ERROR_SYNTAX, "78 out of range (0-51) for SliceQPY."},
      {-1, 0, -26, ERROR_SUCCESS, nullptr},
      {-1, 0, -27, ERROR_SYNTAX, "-1 out of range (0-51) for SliceQPY."},
      {-1, 25, 1, ERROR_SYNTAX, "52 out of range (0-51) for SliceQPY."},
      {-1, 0, 53, ERROR_SYNTAX, "53 out of range (-52-52) for slice_qp_delta."},
  };
  log_capture log(DEBUG_LEVEL_WARNING);  // outputs are few: one per test
  for (auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "accepted");
    log.take();
    decoder d;
    d->num_ref_images = 3;
    ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
    ASSERT_EQ(d.feed(h264_make_pps({.pic_init_qp_minus26 = c.qp_init})), ERROR_SUCCESS);
    ASSERT_EQ(d.feed(h264_make_slice(idr_slice())), ERROR_SUCCESS);
    h264_test_slice s = p_slice(1);
    s.override_l0 = c.override_l0;
    s.qp_delta = c.qp_delta;
    // The one-macroblock IDR picture was concealed when the P slice began,
    // so every outcome asks for an intra picture; the counts tell them apart.
    EXPECT_EQ(d.feed(h264_make_slice(s)), ERROR_INTRA_NEEDED);
    EXPECT_EQ(d->decode_errors, c.reader_rc == ERROR_SUCCESS ? 0u : 1u);
    EXPECT_EQ(d->syntax_errors, c.reader_rc == ERROR_SYNTAX ? 1u : 0u);
    if (c.text) {
      EXPECT_TRUE(log.has(c.text));
    } else {
      EXPECT_EQ(d->qp_y, 26 + c.qp_init + c.qp_delta);
    }
  }
}

// The slice's bound on first_mb_in_slice is its own SPS's picture, not the
// set parsed last.
TEST(H264SliceHeader, FirstMacroblockBoundedByTheActiveSet) {
  log_capture log(DEBUG_LEVEL_WARNING);
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.id = 0, .width_mbs = 2, .height_mbs = 2})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_sps({.id = 1, .width_mbs = 10, .height_mbs = 10})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({.id = 0, .sps_id = 0})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({.id = 1, .sps_id = 1})), ERROR_SUCCESS);
  EXPECT_EQ(d.feed(h264_make_slice(idr_slice(5))), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: first_mb_in_slice 5 out of range (max 4)"));
  EXPECT_EQ(d->syntax_errors, 1u);
  // Now the small set was activated last; a slice of the large one may still
  // start past the small picture.
  h264_test_slice big = idr_slice(50, 1);
  big.pps_id = 1;
  // Accepted; its picture misses macroblocks 0 to 49, which are concealed.
  EXPECT_EQ(d.feed(h264_make_slice(big)), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->syntax_errors, 1u);
  EXPECT_EQ(d->macroblocks_concealed, 50u);
  EXPECT_EQ(d->pic_info.size_in_mbs, 100);
}

// Another SPS parsed between slices must not change the frame_num
// arithmetic of the active one.
TEST(H264SliceHeader, FrameNumberingLatchedFromTheActiveSet) {
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.id = 0, .log2_max_frame_num_minus4 = 0})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(idr_slice())), ERROR_SUCCESS);
  // One-macroblock pictures: each is concealed, so units ask for an intra
  // picture; none fails.
  for (int fn = 1; fn < 16; fn++)
    ASSERT_EQ(d.feed(h264_make_slice(p_slice(fn))), ERROR_INTRA_NEEDED);
  ASSERT_EQ(d.feed(h264_make_sps({.id = 1, .log2_max_frame_num_minus4 = 8})), ERROR_INTRA_NEEDED);
  int64_t before = d->frame_counter;
  ASSERT_EQ(d.feed(h264_make_slice(p_slice(0))), ERROR_INTRA_NEEDED);  // 15 -> 0 wraps at 16
  EXPECT_EQ(d->frame_counter, before + 1);
  EXPECT_EQ(d->ref_numbering.max_frame_num, 16);
  // A real gap is still found: 0 -> 3 fills 2 frames.
  before = d->frame_counter;
  ASSERT_EQ(d.feed(h264_make_slice(p_slice(3))), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->frame_counter, before + 1 + 2);
  EXPECT_EQ(d->decode_errors, 0u);
}

TEST(H264SliceHeader, LostFrameNumCycle) {
  log_capture log(DEBUG_LEVEL_WARNING);
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(idr_slice())), ERROR_SUCCESS);
  // The one-macroblock pictures are concealed: units ask for an intra picture.
  ASSERT_EQ(d.feed(h264_make_slice(p_slice(1))), ERROR_INTRA_NEEDED);
  uint64_t finished = d->pictures_finished;
  d->seq_gap = 3;
  ASSERT_EQ(d.feed(h264_make_slice(p_slice(1))), ERROR_INTRA_NEEDED);
  EXPECT_EQ(d->pictures_finished, finished + 1);
  EXPECT_EQ(d->decode_errors, 0u);
  EXPECT_TRUE(log.has("H264 missed a whole bunch of frames."));
}

TEST(H264SliceHeader, RefusedSliceTypes) {
  log_capture log(DEBUG_LEVEL_WARNING);
  decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  for (int type : {1, 3, 4, 6, 8, 9}) {
    h264_test_slice s = p_slice(0);
    s.slice_type = type;
    EXPECT_EQ(d.feed(h264_make_slice(s)), ERROR_INTRA_NEEDED);
  }
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: invalid slice type 1."));
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: invalid slice type 4."));
  EXPECT_EQ(d->syntax_errors, 6u);
}

}  // namespace
