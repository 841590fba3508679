// Picture start and completion, concealment and the frame check on
// hand-made units: what is shown, counted, concealed and checked.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_test_decoder.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kMbs = 22 * 18;  // the default test picture

// What the output and debug callbacks saw.
struct seen_pictures {
  int shown = 0;
  int outstanding_in_callback = -1;
  std::vector<int> concealed_types;  // mb_type of macroblock kMbs - 1 of each finished picture
};

void count_shown(image_t *image, int64_t, void *user) {
  auto *seen = static_cast<seen_pictures *>(user);
  seen->shown++;
  seen->outstanding_in_callback = image_pool_num_outstanding(reinterpret_cast<image_pool_entry_t *>(image)->pool);
}

void note_finished(image_t *, int64_t, h264_picture_ctx_t *picture, void *user) {
  static_cast<seen_pictures *>(user)->concealed_types.push_back(picture->macroblocks[kMbs - 1].mb_type);
}

struct picture_decoder : h264_test_decoder {
  seen_pictures seen;
  picture_decoder() {
    ctx->image_callback = count_shown;
    ctx->debug_callback = note_finished;
    ctx->user_data = &seen;
    EXPECT_EQ(feed(h264_make_sps({})), ERROR_SUCCESS);
    EXPECT_EQ(feed(h264_make_pps({})), ERROR_SUCCESS);
  }
};

h264_test_slice idr(int id, int mbs = kMbs, int first_mb = 0) {
  h264_test_slice s;
  s.idr = true;
  s.slice_type = 7;
  s.idr_pic_id = id;
  s.mbs = mbs;
  s.first_mb = first_mb;
  return s;
}

h264_test_slice p(int frame_num, int mbs = kMbs) {
  h264_test_slice s;
  s.frame_num = frame_num;
  s.mbs = mbs;
  return s;
}

TEST(H264Picture, NothingIsShownBeforeACleanIdrPicture) {
  log_capture log(DEBUG_LEVEL_DEBUG);
  picture_decoder d;
  d.feed(h264_make_slice(p(0)));
  d.feed(h264_make_slice(p(1)));
  EXPECT_EQ(d->frames_error + d->frames_correct, 2u);  // decoded and counted
  EXPECT_EQ(d.seen.shown, 0);
  EXPECT_EQ(log.count("Not showing frame because no I-frame received correctly."), 2);
  // An IDR picture that lost its second half: concealed, bad, not shown.
  d.feed(h264_make_slice(idr(0, kMbs / 2)));
  d.feed(h264_make_slice(idr(1)));  // finishes the one before
  EXPECT_TRUE(log.has("Decoded IDR frame: res 352x288 id 0 num 0 counter 2, with frame error(s) rtp seq 0."));
  EXPECT_EQ(d.seen.shown, 1);  // only the clean one
  EXPECT_EQ(d->frames_error, 3u);
  EXPECT_EQ(d->frames_correct, 1u);
  EXPECT_TRUE(d->idr_received);
  d.feed(h264_make_slice(p(1)));
  EXPECT_EQ(d.seen.shown, 2);
}

// The first picture ever fills what is missing with intra DC; later ones
// copy from the reference picture.
TEST(H264Picture, ConcealedMacroblocksOfIdrPictures) {
  picture_decoder d;
  d.feed(h264_make_slice(idr(0, kMbs / 2)));
  d.feed(h264_make_slice(idr(1, kMbs / 2)));
  d.feed(h264_make_slice(idr(2)));
  EXPECT_EQ(d->macroblocks_concealed, 2u * (kMbs - kMbs / 2));
  ASSERT_EQ(d.seen.concealed_types.size(), 3u);
  EXPECT_EQ(d.seen.concealed_types[0], H264_MB_I_16x16_FIRST + 2);
  EXPECT_EQ(d.seen.concealed_types[1], H264_MB_P_SKIP);
}

// A picture missing its last rows gets them concealed when the next one
// starts.
TEST(H264Picture, MissingLastRowsAreConcealedAtTheNextPicture) {
  picture_decoder d;
  d.feed(h264_make_slice(idr(0, kMbs - 20)));
  EXPECT_EQ(d->macroblocks_concealed, 0u);
  d.feed(h264_make_slice(idr(1)));
  EXPECT_EQ(d->macroblocks_concealed, 20u);
  EXPECT_EQ(d->frames_error, 1u);
}

// A picture whose only slice header failed is dropped without an image and
// without being counted.
TEST(H264Picture, PictureWithoutSliceDataIsDiscarded) {
  picture_decoder d;
  d.feed(h264_make_slice(idr(0)));
  const uint64_t finished = d->pictures_finished;
  h264_test_slice broken = p(1);
  broken.qp_delta = 40;  // SliceQPY 66
  EXPECT_EQ(d.feed(h264_make_slice(broken)), ERROR_INTRA_NEEDED);
  d.feed(h264_make_slice(p(1)));
  EXPECT_EQ(d->pictures_finished, finished + 1);
  EXPECT_EQ(d->frames_correct + d->frames_error, 2u);
  EXPECT_EQ(d.seen.shown, 2);
}

// The output callback does not keep the picture: once it returns, only the
// reference pictures are out of the pool.
TEST(H264Picture, ImageReturnsToThePoolAfterTheCallback) {
  picture_decoder d;
  d.feed(h264_make_slice(idr(0)));
  h264_test_slice not_kept = p(1);
  not_kept.ref_idc = 0;
  d.feed(h264_make_slice(not_kept));
  EXPECT_EQ(d.seen.shown, 2);
  EXPECT_EQ(d.seen.outstanding_in_callback, 2);  // the reference and this picture
  EXPECT_EQ(image_pool_num_outstanding(&d->pools[d->current_pool].pool), 1);
}

TEST(H264Picture, QzvReportOfABadPicture) {
  std::unique_ptr<h264_decode_context_t> ctx(new h264_decode_context_t);
  h264_decode_context_init(ctx.get(), true);
  auto feed = [&](std::vector<uint8_t> unit, uint16_t seq) {
    h264_bits_t r;
    h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
    int new_picture = 0;
    return h264_read_nal_unit(&r, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0, seq);
  };
  feed(h264_make_sps({}), 1);
  feed(h264_make_pps({}), 2);
  feed(h264_make_slice(idr(0, 10)), 77);
  feed(h264_make_slice(idr(1, 10)), 78);
  EXPECT_TRUE(ctx->picture_report.completed);
  EXPECT_FALSE(ctx->picture_report.correct);
  EXPECT_EQ(ctx->picture_report.completed_rtp_sequence, 77);
  h264_decode_context_deinit(ctx.get());
}

// The form concealment takes, on a hand-built picture of two macroblocks.
TEST(H264Conceal, FormChoice) {
  struct {
    const char *name;
    bool idr;
    int64_t frame_counter;
    bool modified;
    std::vector<int64_t> counters;  // of list entries 0.., -2 for an empty entry
    int expected_type, expected_ref;
  } cases[] = {
      {"first picture ever", true, 0, false, {}, H264_MB_I_16x16_FIRST + 2, 0},
      {"a later IDR picture copies", true, 5, false, {4}, H264_MB_P_SKIP, 0},
      {"no reordering copies", false, 5, false, {1, 4}, H264_MB_P_SKIP, 0},
      {"reordered: the most recent is entry 2", false, 5, true, {1, 2, 4, 3}, H264_MB_P_L0_16x16, 2},
      {"equal counters: the lower index", false, 5, true, {1, 4, 2, 4}, H264_MB_P_L0_16x16, 1},
      {"reordered, most recent first: copy", false, 5, true, {4, -2, 3}, H264_MB_P_SKIP, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    h264_test_decoder d;
    d.feed(h264_make_sps({.width_mbs = 2, .height_mbs = 1}));
    d.feed(h264_make_pps({}));
    h264_decode_context_t *ctx = d.ctx.get();
    ctx->pic_info = h264_picture_info_t{};
    h264_sps_t sps = ctx->sps[0];
    ASSERT_EQ(h264_calculate_picture_info(ctx, &sps, &ctx->pic_info), ERROR_SUCCESS);
    std::vector<h264_ref_pic_t> entries(c.counters.size());
    h264_picture_ctx_t *pic = &ctx->picture;
    pic->pic_info = ctx->pic_info;
    pic->sps = sps;
    pic->pps = ctx->pps[0];
    pic->idr = c.idr;
    pic->nal_ref_idc = 0;
    pic->num_slices = 1;
    pic->cur_slice = &pic->slices[0];
    h264_slice_header_t &slice = pic->slices[0];
    slice = h264_slice_header_t{};
    slice.slice_type = c.idr ? 7 : 5;
    slice.ref_list_modified = c.modified;
    slice.ref_lists_built = 0;
    for (size_t i = 0; i < c.counters.size(); i++) {
      entries[i].frame_counter = c.counters[i];
      entries[i].frame_num = static_cast<int32_t>(i);
      if (c.counters[i] != -2) slice.ref_pic_list0[i] = &entries[i];
    }
    ctx->cur_pic = pic;
    ctx->frame_counter = c.frame_counter;
    ctx->qp_y = 26;
    if (!c.idr) slice.ref_lists_built = 1;  // the fake entries keep no counts
    h264_error_macroblocks(ctx, 1, 0);  // nothing to conceal, but bad
    EXPECT_TRUE(pic->bad);
    EXPECT_EQ(ctx->macroblocks_concealed, 0u);
    h264_error_macroblocks(ctx, 0, 1);
    EXPECT_EQ(ctx->macroblocks_concealed, 2u);
    EXPECT_EQ(pic->macroblocks[1].mb_type, c.expected_type);
    if (c.expected_type == H264_MB_P_L0_16x16) {
      EXPECT_EQ(pic->macroblocks[1].ref_idx_l0[0], c.expected_ref);
    }
    if (c.expected_type == H264_MB_I_16x16_FIRST + 2) {
      // Flat mid-grey: no neighbour is there.
      EXPECT_EQ(pic->image->plane[0][0], 128);
      EXPECT_EQ(pic->image->plane[1][7 * pic->image->pitch[1] + 15], 128);
    }
    slice.ref_lists_built = 0;
    h264_end_of_frame_init(ctx);
  }
}

// Copied macroblocks take the skipped macroblock's vector from their
// neighbours: on a 4x3 picture whose first five macroblocks moved by
// (-2, -2), the rest of row 1 follows them, row 2 (no left neighbour at its
// start) stays still. Deblocking is off, so the samples are the reference's.
namespace copy_conceal {

constexpr int kW = 4, kH = 3;

uint8_t luma_at(int x, int y) { return static_cast<uint8_t>(x * 5 + y * 17 + (x * y) % 7); }
uint8_t chroma_at(int plane, int x, int y) { return static_cast<uint8_t>(plane == 1 ? x * 11 + y * 3 : x * 3 + y * 11 + 100); }

struct pictures {
  int finished = 0;
  std::vector<uint8_t> planes[3];
  int pitch[3] = {};
  int16_t mv[kW * kH][2] = {};
  int type[kW * kH] = {};
};

// The reference is drawn over once decoded; the second picture is kept.
void on_finished(image_t *image, int64_t, h264_picture_ctx_t *picture, void *user) {
  auto *seen = static_cast<pictures *>(user);
  if (seen->finished++ == 0) {
    for (int y = 0; y < 16 * kH; y++)
      for (int x = 0; x < 16 * kW; x++) image->plane[0][y * image->pitch[0] + x] = luma_at(x, y);
    for (int plane = 1; plane <= 2; plane++)
      for (int y = 0; y < 8 * kH; y++)
        for (int x = 0; x < 8 * kW; x++) image->plane[plane][y * image->pitch[plane] + x] = chroma_at(plane, x, y);
    return;
  }
  for (int plane = 0; plane < 3; plane++) {
    seen->pitch[plane] = image->pitch[plane];
    const int rows = plane ? 8 * kH : 16 * kH;
    seen->planes[plane].assign(image->plane[plane], image->plane[plane] + rows * image->pitch[plane]);
  }
  for (int a = 0; a < kW * kH; a++) {
    seen->mv[a][0] = picture->macroblocks[a].mv_x[0];
    seen->mv[a][1] = picture->macroblocks[a].mv_y[0];
    seen->type[a] = picture->macroblocks[a].mb_type;
  }
}

}  // namespace copy_conceal

TEST(H264Conceal, CopiedMacroblocksFollowTheirNeighboursVectors) {
  using namespace copy_conceal;
  h264_test_decoder d;
  pictures seen;
  d->debug_callback = on_finished;
  d->user_data = &seen;
  ASSERT_EQ(d.feed(h264_make_sps({.width_mbs = kW, .height_mbs = kH})), ERROR_SUCCESS);
  ASSERT_EQ(d.feed(h264_make_pps({.deblocking_control = 1})), ERROR_SUCCESS);
  h264_test_slice intra = idr(0, kW * kH);
  intra.data = [](h264_unit_writer &w) {
    w.ue(1);  // no deblocking
    for (int i = 0; i < kW * kH; i++) w.ue(3), w.ue(0), w.se(0), w.u(1, 1);
  };
  ASSERT_EQ(d.feed(h264_make_slice(intra)), ERROR_SUCCESS);
  h264_test_slice moved = p(1);
  moved.data = [](h264_unit_writer &w) {
    w.ue(1);
    // P_L0_16x16 without residual; the first's difference is the vector,
    // the others' prediction is it already.
    for (int i = 0; i < 5; i++) {
      w.ue(0);
      w.ue(0);
      w.se(i == 0 ? -8 : 0);
      w.se(i == 0 ? -8 : 0);
      w.ue(0);
    }
  };
  ASSERT_EQ(d.feed(h264_make_slice(moved)), ERROR_SUCCESS);
  h264_end_of_frame_init(d.ctx.get());
  ASSERT_EQ(seen.finished, 2);
  EXPECT_EQ(d->macroblocks_concealed, 7u);
  for (int a = 5; a < kW * kH; a++) {
    SCOPED_TRACE(a);
    const int shift = a < 8 ? -2 : 0;
    EXPECT_EQ(seen.type[a], H264_MB_P_SKIP);
    EXPECT_EQ(seen.mv[a][0], 4 * shift);
    EXPECT_EQ(seen.mv[a][1], 4 * shift);
    const int mx = 16 * (a % kW), my = 16 * (a / kW);
    int wrong = 0;
    for (int y = my; y < my + 16; y++)
      for (int x = mx; x < mx + 16; x++) wrong += seen.planes[0][y * seen.pitch[0] + x] != luma_at(x + shift, y + shift);
    for (int plane = 1; plane <= 2; plane++)
      for (int y = my / 2; y < my / 2 + 8; y++)
        for (int x = mx / 2; x < mx / 2 + 8; x++)
          wrong += seen.planes[plane][y * seen.pitch[plane] + x] != chroma_at(plane, x + shift / 2, y + shift / 2);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(H264FrameCheck, RingOfPendingRecords) {
  log_capture log(DEBUG_LEVEL_WARNING);
  picture_decoder d;
  d->frame_check_sei = 1;
  d.feed(h264_make_slice(idr(0)));  // every sample 128
  const uint32_t line_sum = 128 * 352;
  auto check = [&](uint16_t frame_num, uint16_t line, uint32_t sum) {
    frame_check_record_t r{frame_num, line, sum};
    h264_decoder_queue_frame_check(d.ctx.get(), &r);
    return h264_decoder_check_frame_check(d.ctx.get());
  };
  EXPECT_FALSE(check(0, 5, line_sum));
  EXPECT_EQ(d->frame_check.pass, 1);
  EXPECT_TRUE(check(0, 6, line_sum + 1));
  EXPECT_EQ(d->frame_check.fail, 1);
  EXPECT_TRUE(log.has("ST frame: num 0 counter 0 : check FAIL : check 0000b001 got 0000b000"));
  EXPECT_FALSE(check(0, 288, line_sum));
  EXPECT_EQ(d->frame_check.ignored, 1);
  EXPECT_TRUE(log.has("ST frame: num 0 counter 0 : check INVALID : y 288 >= 288 check 0000b000"));
  // A record for a picture still to come waits for it.
  EXPECT_FALSE(check(1, 7, line_sum));
  EXPECT_EQ(d->frame_check.pass, 1);
  d.feed(h264_make_slice(p(1)));
  EXPECT_FALSE(check(9, 0, 0));  // never decoded: stays pending
  EXPECT_EQ(d->frame_check.pass, 2);
  // Four more records while that one waits: the fifth overwrites it.
  for (int i = 0; i < 3; i++) check(10 + i, 0, 0);
  EXPECT_EQ(d->frame_check.unchecked, 0);
  check(13, 0, 0);
  EXPECT_EQ(d->frame_check.unchecked, 1);
}

}  // namespace
