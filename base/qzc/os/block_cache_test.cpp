#include "base/qzc/os/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr size_t KIB = 1024;

// Each test's body runs on a thread of its own, whose cache starts empty.
template <typename F>
void on_fresh_thread(F body) {
  std::thread(body).join();
}

TEST(BlockCache, AGivenBlockComesBackForItsOwnSizeOnly) {
  on_fresh_thread([] {
    void *block = block_cache_take(64 * KIB);
    ASSERT_NE(block, nullptr);
    memset(block, 1, 64 * KIB);
    block_cache_give(block, 64 * KIB);
    void *other = block_cache_take(128 * KIB);
    EXPECT_NE(other, block);
    void *same = block_cache_take(64 * KIB);
    EXPECT_EQ(same, block);
    memset(same, 2, 64 * KIB);  // usable again under the sanitizer
    block_cache_give(other, 128 * KIB);
    block_cache_give(same, 64 * KIB);
    // Kept per thread: another thread never gets this thread's block.
    void *elsewhere = nullptr;
    std::thread([&] {
      elsewhere = block_cache_take(64 * KIB);
      block_cache_give(elsewhere, 64 * KIB);
    }).join();
    EXPECT_NE(elsewhere, same);
    EXPECT_EQ(block_cache_take(64 * KIB), same);
    block_cache_give(same, 64 * KIB);
  });
}

TEST(BlockCache, OldestBlocksAreGivenUpPastTheByteLimit) {
  on_fresh_thread([] {
    void *blocks[3];
    for (void *&b : blocks) b = block_cache_take(1024 * KIB);
    for (void *b : blocks) block_cache_give(b, 1024 * KIB);
    // Two mebibytes at most: the first given is gone, the later two stay,
    // the last given coming back first.
    void *first = block_cache_take(1024 * KIB);
    void *second = block_cache_take(1024 * KIB);
    void *third = block_cache_take(1024 * KIB);
    EXPECT_EQ(first, blocks[2]);
    EXPECT_EQ(second, blocks[1]);
    EXPECT_NE(third, blocks[1]);
    EXPECT_NE(third, blocks[2]);
    for (void *b : {first, second, third}) block_cache_give(b, 1024 * KIB);
    // More sizes than slots: the oldest size ages out.
    void *sized[9];
    for (size_t i = 0; i < 9; i++) sized[i] = block_cache_take((32 + i) * KIB);
    for (size_t i = 0; i < 9; i++) block_cache_give(sized[i], (32 + i) * KIB);
    for (size_t i = 1; i < 9; i++) EXPECT_EQ(block_cache_take((32 + i) * KIB), sized[i]) << i;
    for (size_t i = 1; i < 9; i++) block_cache_give(sized[i], (32 + i) * KIB);
  });
}

// A block written on one thread and done with on another comes back to
// whichever thread next asks for its size.
TEST(BlockCache, ASharedBlockServesTheNextThreadToAskForItsSize) {
  void *written = nullptr;
  on_fresh_thread([&] {
    written = block_cache_take(96 * KIB);
    ASSERT_NE(written, nullptr);
    memset(written, 1, 96 * KIB);
  });
  on_fresh_thread([&] { block_cache_give_shared(written, 96 * KIB); });
  on_fresh_thread([&] {
    void *other = block_cache_take(80 * KIB);
    EXPECT_NE(other, written);
    void *same = block_cache_take(96 * KIB);
    EXPECT_EQ(same, written);
    memset(same, 2, 96 * KIB);  // usable again under the sanitizer
    block_cache_give(other, 80 * KIB);
    block_cache_give(same, 96 * KIB);
  });
}

// A taken block leaves its slot empty: the next block given fills it, and
// every other kept block stays.
TEST(BlockCache, AGiveFillsAnEmptySlotBeforeDroppingAny) {
  on_fresh_thread([] {
    void *sized[8];
    for (size_t i = 0; i < 8; i++) sized[i] = block_cache_take((32 + i) * KIB);
    for (size_t i = 0; i < 8; i++) block_cache_give(sized[i], (32 + i) * KIB);
    void *middle = block_cache_take(35 * KIB);
    EXPECT_EQ(middle, sized[3]);
    void *fresh = block_cache_take(50 * KIB);
    block_cache_give(fresh, 50 * KIB);
    block_cache_give(middle, 35 * KIB);  // the slots are full again: the oldest goes
    for (size_t i = 1; i < 8; i++) EXPECT_EQ(block_cache_take((32 + i) * KIB), sized[i]) << i;
    EXPECT_EQ(block_cache_take(50 * KIB), fresh);
    for (size_t i = 1; i < 8; i++) block_cache_give(sized[i], (32 + i) * KIB);
    block_cache_give(fresh, 50 * KIB);
  });
}

// A burst of replies in flight at once all come back through the shared
// tier, for the writing thread to use again.
TEST(BlockCache, ABurstOfSharedBlocksIsKept) {
  constexpr int BURST = 16;
  void *written[BURST];
  on_fresh_thread([&] {
    for (void *&b : written) b = block_cache_take(64 * KIB);
  });
  on_fresh_thread([&] {
    for (void *b : written) block_cache_give_shared(b, 64 * KIB);
  });
  on_fresh_thread([&] {
    void *again[BURST];
    for (void *&b : again) b = block_cache_take(64 * KIB);
    for (void *b : written) EXPECT_NE(std::find(std::begin(again), std::end(again), b), std::end(again));
    for (void *b : again) block_cache_give(b, 64 * KIB);
  });
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockCacheDeathTest, UseAfterGiveIsReported) {
  EXPECT_DEATH(
      {
        auto *block = static_cast<char *>(block_cache_take(64 * KIB));
        block_cache_give(block, 64 * KIB);
        block[100] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
