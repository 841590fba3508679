// Parameter lists and the harness helpers that need no io.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "codecs/video/generic/util/codec_harness.h"
#include "codecs/video/generic/util/kv_list.h"

namespace {

// Copies the list out by walking its links from the head, so one comparison covers names, values
// and order.
std::vector<std::pair<std::string, std::string>> entries(const kv_list *list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (void *e = dlist_head(list); e != nullptr; e = dlist_next_i(e)) {
    auto *kv = static_cast<kv_list_entry *>(e);
    out.emplace_back(kv->name, kv->value);
  }
  return out;
}

TEST(KvList, KeepsOrderAndCutsTextsTo255) {
  kv_list list;
  dlist_init(&list);
  kv_list_delete(&list);  // empty: nothing happens
  EXPECT_TRUE(dlist_empty(&list));
  // Both lengths are over the 255 limit, to see the cut in names and in values and through both
  // ways of adding.
  const std::string long_name(300, 'n'), long_value(400, 'v');
  kv_list_add(&list, long_name.c_str(), "x");
  add_set_param(&list, "a=b=c");
  add_set_param(&list, "empty=");
  add_set_param(&list, ("k=" + long_value).c_str());
  add_set_param(&list, (long_name + "=1").c_str());
  const std::vector<std::pair<std::string, std::string>> want = {
      {long_name.substr(0, 255), "x"},
      {"a", "b=c"},
      {"empty", ""},
      {"k", long_value.substr(0, 255)},
      {long_name.substr(0, 255), "1"},
  };
  EXPECT_EQ(entries(&list), want);
  kv_list_delete(&list);
  EXPECT_TRUE(dlist_empty(&list));
  kv_list_add(&list, "again", "1");  // still usable
  EXPECT_EQ(entries(&list).size(), 1u);
  kv_list_delete(&list);
}

// The statement runs in a child process, so its exit does not end the test run.
TEST(KvListDeathTest, TextWithoutEqualsEndsTheProcess) {
  EXPECT_EXIT(
      {
        kv_list list;
        dlist_init(&list);
        add_set_param(&list, "no_equals");
      },
      ::testing::ExitedWithCode(1),
      "Invalid syntax: argument must be 'key=value' \\(got 'no_equals' instead\\)");
}

// The comparison is case sensitive, and an ending longer than the name, such as ".y4m" against
// "y4m", does not match.
TEST(CodecHarness, FileExtensionIs) {
  const struct {
    const char *name, *ending;
    bool result;
  } cases[] = {
      {"clip.y4m", ".y4m", true}, {"clip.Y4M", ".y4m", false}, {"y4m", ".y4m", false},
      {"anything", "", true},     {"", "", true},              {".y4m", ".y4m", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_extension_is(c.name, c.ending), c.result) << c.name << " " << c.ending;
}

TEST(CodecHarness, EncoderPoolWithOnlyAHeightIsLaidOutWideAndBlank) {
  image_pool_t pool;
  uint8_t *memory = nullptr;
  // Width 0 with height 720: one missing dimension is enough to get the default layout and blank
  // pictures.
  ASSERT_EQ(make_encoder_image_pool(&pool, &memory, 1, 0, 720, false), ERROR_SUCCESS);
  ASSERT_NE(memory, nullptr);
  ASSERT_GT(pool.total_count, 0);
  EXPECT_EQ(pool.free_count, pool.total_count);
  // Follows the list of all entries, not the free ones, so each picture in the pool is checked.
  for (image_pool_entry_t *e = pool.all_head; e != nullptr; e = e->next_all) {
    EXPECT_EQ(e->image.format, static_cast<uint32_t>(IMAGE_FORMAT_BLANK));
    EXPECT_EQ(e->image.raw, e->image.plane[0]);
    // Laid out for 1920 columns: the luma pitch holds them and the margins.
    EXPECT_GE(e->image.pitch[0], 1920);
  }
  image_t *taken = image_pool_alloc(&pool);
  ASSERT_NE(taken, nullptr);
  // The picture goes back to the pool before the pool is taken down.
  image_pool_dec_ref(taken);
  // The pool goes first, then the memory its pictures lie in. The block was made without huge
  // pages and is released with small_free.
  image_pool_deinit(&pool);
  small_free(memory);

  // With both dimensions given, the pictures come ready as I420 of that size. The same pool
  // variable is set up anew after its deinit.
  ASSERT_EQ(make_encoder_image_pool(&pool, &memory, 1, 320, 240, false), ERROR_SUCCESS);
  for (image_pool_entry_t *e = pool.all_head; e != nullptr; e = e->next_all) {
    EXPECT_EQ(e->image.format, static_cast<uint32_t>(IMAGE_FORMAT_I420));
    EXPECT_EQ(e->image.width, 320);
    EXPECT_EQ(e->image.height, 240);
  }
  image_pool_deinit(&pool);
  small_free(memory);
}

}  // namespace
