// Streams of valid syntax that no encoder makes: parameter sets swapped
// between slices, frame_num jumps, marking of pictures that do not exist,
// too many slices, slices and skip runs past the picture.

#include <gtest/gtest.h>

#include <memory>

#include "codecs/video/h264/decoder/h264_decoder.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/log_capture.h"

namespace {

struct hostile_decoder : h264_test_decoder {
  int references() const {
    return static_cast<int>(dlist_size(&ctx->ref_pics.short_term) +
                            dlist_size(&ctx->ref_pics.long_term));
  }
};

h264_test_slice whole_idr(int mbs, int log2_fn = 0) {
  h264_test_slice s;
  s.idr = true;
  s.slice_type = 7;
  s.mbs = mbs;
  s.log2_fn = log2_fn;
  return s;
}

h264_test_slice skipped_p(int frame_num, int mbs, int log2_fn = 0) {
  h264_test_slice s;
  s.frame_num = frame_num;
  s.mbs = mbs;
  s.log2_fn = log2_fn;
  return s;
}

TEST(H264Hostile, FrameNumJumps) {
  hostile_decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.log2_max_frame_num_minus4 = 12, .num_ref_frames = 3})),
            ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(whole_idr(396, 12))), ERROR_SUCCESS);
  int64_t gaps = 0;
  int32_t prev = 0;
  for (int32_t f : {1, 60001, 2, 65535, 0, 30000, 30001}) {
    SCOPED_TRACE(f);
    int32_t jump = (f - prev + 65536) % 65536;
    if (jump > 1) gaps += jump - 1;
    prev = f;
    // After a gap the first reference is a gap frame (bad), and so is every
    // picture predicted from a bad one.
    EXPECT_EQ(d.feed(h264_make_slice(skipped_p(f, 396, 12))),
              f == 1 ? ERROR_SUCCESS : ERROR_INTRA_NEEDED);
    EXPECT_LE(d.references(), 3);
  }
  EXPECT_EQ(d->pictures_finished, 8u);
  EXPECT_EQ(d->frame_counter, 8 + gaps);  // gap frames count as pictures
  EXPECT_EQ(d->syntax_errors, 0u);
}

TEST(H264Hostile, MarkingAndReorderingOfMissingPictures) {
  log_capture log(DEBUG_LEVEL_WARNING);
  hostile_decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.num_ref_frames = 2})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(whole_idr(396))), ERROR_SUCCESS);
  std::vector<std::vector<std::array<uint32_t, 3>>> marks = {
      {{1, 9, 0}}, {{2, 7, 0}}, {{3, 12, 1}}, {{6, 3, 0}, {6, 3, 0}}, {{4, 0, 0}, {1, 0, 0}},
      {{3, 0, 0}, {6, 0, 0}, {2, 0, 0}}, {{5, 0, 0}}};
  int32_t f = 1;
  for (auto &ops : marks) {
    SCOPED_TRACE(f);
    h264_test_slice s = skipped_p(f, 396);
    s.override_l0 = 1;
    s.reorder = {{0, 6}, {2, 5}};  // neither picture exists
    s.mmco = ops;
    d.feed(h264_make_slice(s));
    EXPECT_LE(d.references(), 2);
    ASSERT_TRUE(dlist_is_valid(&d->ref_pics.short_term));
    ASSERT_TRUE(dlist_is_valid(&d->ref_pics.long_term));
    f = (f + 1) % 16;
  }
  EXPECT_EQ(d->decode_errors, 0u);
  EXPECT_EQ(d->pictures_finished, 1u + marks.size());
  EXPECT_TRUE(log.has("Re-ordered short term frame against an invalid picture number."));
}

TEST(H264Hostile, TooManySlices) {
  log_capture log(DEBUG_LEVEL_WARNING);
  hostile_decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.width_mbs = 80, .height_mbs = 45})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(whole_idr(80 * 45))), ERROR_SUCCESS);
  for (int i = 0; i < 512; i++) {
    h264_test_slice s = skipped_p(1, 1);
    s.first_mb = i;
    ASSERT_EQ(d.feed(h264_make_slice(s)), ERROR_SUCCESS) << i;
  }
  h264_test_slice s = skipped_p(1, 1);
  s.first_mb = 512;
  EXPECT_EQ(d.feed(h264_make_slice(s)), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing warning: too many slices, 512."));
  EXPECT_EQ(d->macroblocks_skipped, 512u);
}

TEST(H264Hostile, SetsSwappedAndAddressesPastThePicture) {
  log_capture log(DEBUG_LEVEL_WARNING);
  hostile_decoder d;
  ASSERT_EQ(d.feed(h264_make_sps({.id = 0})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_sps({.id = 1, .width_mbs = 80, .height_mbs = 45})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({.id = 0, .sps_id = 0})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({.id = 1, .sps_id = 1})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_slice(whole_idr(200))), ERROR_SUCCESS);
  // The large picture's slice far into it: a new picture; the rest of the
  // small one is concealed by the small one's size.
  h264_test_slice big = skipped_p(1, 600);
  big.pps_id = 1;
  big.first_mb = 3000;
  d.feed(h264_make_slice(big));
  EXPECT_EQ(d->macroblocks_concealed, 196u + 3000u);
  EXPECT_EQ(d->pictures_finished, 2u);  // its last macroblock finished it
  // Back to the small set with the large picture's addresses.
  h264_test_slice small = skipped_p(2, 1);
  small.first_mb = 3000;
  EXPECT_EQ(d.feed(h264_make_slice(small)), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: first_mb_in_slice 3000 out of range (max 396)"));
  small.first_mb = 390;
  small.mbs = 7;
  EXPECT_EQ(d.feed(h264_make_slice(small)), ERROR_INTRA_NEEDED);
  EXPECT_TRUE(log.has("H264 bitstream parsing failed: skip too big, 390+7>396."));
  EXPECT_EQ(d->syntax_errors, 2u);
}

}  // namespace
