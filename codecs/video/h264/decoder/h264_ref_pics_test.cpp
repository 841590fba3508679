// Reference pictures: marking, numbering, list 0, modification, gaps.

#include "codecs/video/h264/decoder/h264_ref_pics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/image/image_pool.h"
#include "codecs/video/h264/decoder/h264_decoder.h"

namespace {

struct store {
  alignas(16) uint8_t picture_memory[64 * 1024];
  image_pool_t pool;
  alignas(8) uint8_t entries[64 * sizeof(h264_ref_pic_t)];
  h264_ref_pics_t refs;
  dlist kill;
  int64_t counter = 0;

  store(int max_num_ref_frames, int max_frame_num) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, picture_memory, sizeof picture_memory, 16, 16);
    h264_init_ref_pics(&refs, entries, sizeof entries, nullptr);
    refs.max_num_ref_frames = max_num_ref_frames;
    refs.max_frame_num = max_frame_num;
    dlist_init(&kill);
  }
  ~store() {
    h264_free_ref_pic_list(&refs, &kill);
    h264_destroy_ref_pics(&refs);
    image_pool_deinit(&pool);
  }

  // Numbers the lists for frame_num, then marks a decoded picture.
  h264_ref_pic_t *picture(int32_t frame_num, h264_ref_marking_t marking = {}) {
    h264_number_ref_pics(&refs, &kill, 0, 0, frame_num, 0, 0, nullptr, nullptr);
    image_t *image = image_pool_alloc(&pool);
    marking.image = image;
    h264_ref_pic_t *e = h264_mark_reference_pictures(&refs, &kill, &marking, &frame_num, counter++);
    image_pool_dec_ref(image);  // the entry holds the picture now
    return e;
  }
  h264_ref_pic_t *idr(bool long_term = false) {
    h264_ref_marking_t m{};
    m.idr = 1;
    m.long_term_reference_flag = long_term;
    return picture(0, m);
  }
  h264_ref_pic_t *with_mmco(int32_t frame_num, std::vector<h264_mmco_t> ops) {
    h264_ref_marking_t m{};
    m.adaptive_ref_pic_marking_mode_flag = 1;
    ops.push_back({0, 0, 0});
    for (size_t i = 0; i < ops.size(); i++) m.mmco[i] = ops[i];
    m.mmco_count = static_cast<int32_t>(ops.size());
    return picture(frame_num, m);
  }

  std::vector<int32_t> short_nums() const {
    std::vector<int32_t> v;
    for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&refs.short_term)); e;
         e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)))
      v.push_back(e->frame_num);
    return v;
  }
  std::vector<int32_t> long_idx() const {
    std::vector<int32_t> v;
    for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&refs.long_term)); e;
         e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)))
      v.push_back(e->long_term_frame_idx);
    return v;
  }
};

TEST(H264RefPics, Marking) {
  {
    SCOPED_TRACE("max_num_ref_frames 0 still keeps one");
    store s(0, 16);
    s.idr();
    s.picture(1);
    s.picture(2);
    EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{2}));
  }
  {
    SCOPED_TRACE("sliding window drops the oldest short-term picture");
    store s(3, 16);
    s.idr();
    for (int f = 1; f <= 4; f++) s.picture(f);
    EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{4, 3, 2}));
  }
  {
    SCOPED_TRACE("operation 5 leaves the picture alone with frame_num 0");
    store s(4, 16);
    s.idr();
    s.picture(1);
    s.picture(2);
    s.with_mmco(3, {{5, 0, 0}});
    EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{0}));
    EXPECT_TRUE(s.long_idx().empty());
  }
  {
    SCOPED_TRACE("operations 1, 3, 4 and 6");
    store s(4, 16);
    s.idr(true);  // long-term index 0
    s.picture(1);
    s.picture(2);
    s.picture(3);
    s.with_mmco(4, {{1, 0, 0}, {3, 1, 2}});  // drop picNum 3, move picNum 2 to index 2
    EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{4, 1}));
    EXPECT_EQ(s.long_idx(), (std::vector<int32_t>{0, 2}));
    s.with_mmco(5, {{4, 2, 0}, {6, 0, 1}});  // keep indices below 2; current becomes index 1
    EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{4, 1}));
    EXPECT_EQ(s.long_idx(), (std::vector<int32_t>{1, 0}));
  }
  {
    SCOPED_TRACE("operations naming the picture that operation 6 made long-term");
    store s(4, 16);
    s.idr();
    s.with_mmco(1, {{6, 0, 2}, {6, 0, 2}});
    EXPECT_EQ(s.long_idx(), (std::vector<int32_t>{2}));
    s.with_mmco(2, {{6, 0, 3}, {6, 0, 1}});
    EXPECT_EQ(s.long_idx(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.with_mmco(3, {{6, 0, 0}, {2, 0, 0}}), nullptr);  // made long-term, then removed
    s.with_mmco(4, {{6, 0, 3}, {4, 0, 0}, {5, 0, 0}});
    EXPECT_TRUE(dlist_is_valid(&s.refs.short_term));
    EXPECT_TRUE(dlist_is_valid(&s.refs.long_term));
    EXPECT_TRUE(s.long_idx().empty());
    EXPECT_TRUE(s.short_nums().empty());
    EXPECT_EQ(image_pool_num_outstanding(&s.pool), 0);  // nothing leaked or freed twice
  }
}

TEST(H264RefPics, ListsAndModification) {
  store s(5, 16);
  s.idr(true);
  s.with_mmco(1, {{6, 0, 1}});  // long-term index 1
  s.picture(2);
  s.picture(3);
  s.picture(4);
  h264_number_ref_pics(&s.refs, &s.kill, 0, 0, 5, 0, 0, nullptr, nullptr);
  h264_slice_header_t slice{};
  h264_initialise_ref_pic_lists(&s.refs, 0, &slice);
  std::vector<int32_t> got;
  for (int i = 0; i < 5; i++) {
    ASSERT_NE(slice.ref_pic_list0[i], nullptr);
    got.push_back(slice.ref_pic_list0[i]->short_term ? slice.ref_pic_list0[i]->pic_num
                                                       : 100 + slice.ref_pic_list0[i]->long_term_frame_idx);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{4, 3, 2, 100, 101}));
  EXPECT_EQ(slice.ref_pic_list0[5], nullptr);

  // An I slice's list repeats the newest short-term picture.
  h264_slice_header_t intra{};
  h264_initialise_ref_pic_lists(&s.refs, 2, &intra);
  for (int i = 0; i < 16; i++) EXPECT_EQ(intra.ref_pic_list0[i], slice.ref_pic_list0[0]);

  // picNum 2 moved to the front; the rest keeps its order without it.
  int32_t pred = 5, idx = 0;
  h264_handle_ref_pic_reorder_short_term(5, 16, &s.refs, 0, 2, 4, slice.ref_pic_list0, &pred, &idx);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(slice.ref_pic_list0[0]->pic_num, 2);
  EXPECT_EQ(slice.ref_pic_list0[1]->pic_num, 4);
  EXPECT_EQ(slice.ref_pic_list0[2]->pic_num, 3);
  EXPECT_FALSE(slice.ref_pic_list0[0]->error);
  // Long-term index 0 next.
  h264_handle_ref_pic_reorder_long_term(0, &s.refs, 4, slice.ref_pic_list0, &idx);
  EXPECT_EQ(idx, 2);
  EXPECT_FALSE(slice.ref_pic_list0[1]->short_term);
  EXPECT_EQ(slice.ref_pic_list0[1]->long_term_frame_idx, 0);
  // A picture number that does not exist substitutes the newest, marked bad.
  pred = 5;
  h264_handle_ref_pic_reorder_short_term(5, 16, &s.refs, 0, 9, 4, slice.ref_pic_list0, &pred, &idx);
  EXPECT_EQ(slice.ref_pic_list0[2]->pic_num, 4);
  EXPECT_TRUE(slice.ref_pic_list0[2]->error);
}

TEST(H264RefPics, RemovedEntryWaitsForItsSlices) {
  store s(1, 16);
  s.idr();
  h264_number_ref_pics(&s.refs, &s.kill, 0, 0, 1, 0, 0, nullptr, nullptr);
  h264_slice_header_t slice{};
  h264_initialise_ref_pic_lists(&s.refs, 0, &slice);
  h264_finalise_ref_pic_lists(&s.refs, &slice);
  h264_ref_pic_t *listed = slice.ref_pic_list0[0];
  image_t *image = listed->image;
  s.picture(1);  // the sliding window removes the listed picture
  ASSERT_EQ(dlist_size(&s.kill), 1u);
  EXPECT_EQ(image_pool_num_outstanding(&s.pool), 2);  // still held
  h264_mark_as_not_processing(&s.refs, &slice, 1);
  EXPECT_EQ(listed->process_refcount, 0);
  h264_free_ref_pic_list(&s.refs, &s.kill);
  EXPECT_EQ(image_pool_num_outstanding(&s.pool), 1);
  (void)image;
}

// The gap-filling loop entry by entry, without pruning.
struct model_entry {
  int32_t frame_num;
  image_t *image;
  int64_t counter;
  bool error;
};

std::vector<model_entry> fill_gap_unpruned(std::vector<model_entry> shorts,
                                           const std::vector<image_t *> &long_images,
                                           int32_t window, int32_t m, int32_t from, int32_t to) {
  for (int32_t f = (from + 1) % m; f != to % m; f = (f + 1) % m) {
    image_t *image = nullptr;
    for (auto &e : shorts)
      if (!image && e.image) image = e.image;
    for (image_t *l : long_images)
      if (!image && l) image = l;
    shorts.insert(shorts.begin(), {f, image, -100, true});
    if (static_cast<int32_t>(shorts.size() + long_images.size()) > window) shorts.pop_back();
    while (!shorts.empty() && ((f - shorts.back().frame_num) % m + m) % m >= m - 1) shorts.pop_back();
  }
  return shorts;
}

TEST(H264RefPics, PrunedGapsEqualTheUnprunedLists) {
  struct {
    int refs, log2_max, prev, shorts, longs, jump;
  } cases[] = {
      {3, 4, 3, 3, 0, 4},          {3, 16, 3, 3, 0, 3},       {3, 16, 3, 3, 0, 60000},
      {1, 16, 5, 1, 0, 60000},     {0, 16, 5, 1, 0, 60000},   {16, 16, 14, 14, 0, 60000},
      {16, 4, 14, 14, 0, 15},      {4, 16, 4, 2, 2, 60000},   {2, 16, 4, 0, 2, 60000},
      {16, 4, 5, 4, 0, 13},        {5, 16, 9, 4, 1, 200},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "refs " << c.refs << " log2 " << c.log2_max << " jump "
                                    << c.jump << " longs " << c.longs);
    int32_t m = 1 << c.log2_max;
    store s(c.refs, m);
    s.idr(c.longs > 0);
    int32_t f = 0;
    if (c.longs > 1) s.with_mmco(++f, {{6, 0, 1}});
    while (f < c.prev) s.picture(++f);
    h264_number_ref_pics(&s.refs, &s.kill, 0, 0, f, 0, 0, nullptr, nullptr);
    std::vector<model_entry> before;
    for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&s.refs.short_term)); e;
         e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)))
      before.push_back({e->frame_num, e->image, e->frame_counter, e->error != 0});
    std::vector<image_t *> long_images;
    for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&s.refs.long_term)); e;
         e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)))
      long_images.push_back(e->image);
    int32_t to = (f + c.jump) % m;
    auto expect = fill_gap_unpruned(before, long_images, c.refs > 1 ? c.refs : 1, m, f, to);
    int32_t filled = -1;
    h264_number_ref_pics(&s.refs, &s.kill, 16, 16, to, f, to, &filled, nullptr);
    EXPECT_EQ(filled, c.jump - 1);
    std::stable_sort(expect.begin(), expect.end(), [&](const model_entry &a, const model_entry &b) {
      auto pic_num = [&](int32_t n) { return n > to ? n - m : n; };
      return pic_num(a.frame_num) > pic_num(b.frame_num);
    });
    std::vector<model_entry> got;
    for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&s.refs.short_term)); e;
         e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)))
      got.push_back({e->frame_num, e->image, e->frame_counter, e->error != 0});
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].frame_num, expect[i].frame_num) << i;
      EXPECT_EQ(got[i].image, expect[i].image) << i;
      EXPECT_EQ(got[i].counter, expect[i].counter) << i;
      EXPECT_EQ(got[i].error, expect[i].error) << i;
    }
    EXPECT_EQ(dlist_size(&s.refs.long_term), long_images.size());
  }
}

TEST(H264RefPics, SmallGapRepeatsTheLastPicture) {
  store s(4, 16);
  s.idr();
  for (int f = 1; f <= 3; f++) s.picture(f);
  image_t *last = static_cast<h264_ref_pic_t *>(dlist_head(&s.refs.short_term))->image;
  int32_t filled = 0;
  h264_number_ref_pics(&s.refs, &s.kill, 0, 0, 7, 3, 7, &filled, nullptr);
  EXPECT_EQ(filled, 3);
  EXPECT_EQ(s.short_nums(), (std::vector<int32_t>{6, 5, 4, 3}));
  int n = 0;
  for (auto *e = static_cast<h264_ref_pic_t *>(dlist_head(&s.refs.short_term)); n < 3;
       e = static_cast<h264_ref_pic_t *>(dlist_next_i(e)), n++) {
    EXPECT_EQ(e->image, last);
    EXPECT_TRUE(e->error);
  }
}

}  // namespace
