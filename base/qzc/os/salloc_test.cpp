/*
 * Checks the allocator through its headers, lists and heap_used, not just through the pointers it
 * returns. Each test gets a new 4 MiB space from the fixture. Several end by freeing everything
 * and expecting heap_used to be 0, which holds only if merging and splitting account for every
 * byte.
 */
#include "base/qzc/os/salloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {
struct Space : ::testing::Test {
  void SetUp() override {
    // Sized once, before the space is built, because the space keeps pointers into this buffer and
    // a later resize could move it.
    region.resize(4 << 20);
    sp = sa_mspace_init(region.data(), region.size());
  }
  int chunks() { return static_cast<int>(dlist_size(&sp->chunks)); }
  sa_chunk *header(void *p) { return reinterpret_cast<sa_chunk *>(static_cast<uint8_t *>(p) - sizeof(sa_chunk)); }
  std::vector<uint8_t> region;
  sa_mspace *sp = nullptr;
};
}  // namespace

TEST_F(Space, LayoutAndBins) {
  EXPECT_EQ(salloc_mspace_overhead_bytes, 576u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sp->heap_start) % 64, 0u);
  // Pairs on both sides of a limit show that a size equal to a table entry belongs to the next
  // bin.
  const std::pair<size_t, int> bins[] = {{0, 0},   {63, 0},      {64, 1},       {127, 1},       {128, 2},
                                         {4096, 7}, {8388607, 17}, {8388608, 18}, {size_t{1} << 31, 18}};
  for (auto [size, bin] : bins) EXPECT_EQ(sa_bin_of(size), bin) << size;
}

TEST_F(Space, SmallBlockAndWholeHeapBack) {
  void *p = sa_malloc(sp, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(header(p)->size, 8u);
  EXPECT_EQ(header(p)->magic, SA_MAGIC_IN_USE);
  sa_free(p);
  EXPECT_EQ(sp->heap_used, 0u);
  EXPECT_EQ(chunks(), 0);
  sa_free(nullptr);
}

TEST_F(Space, FreeingNeighboursCoalesces) {
  void *a = sa_malloc(sp, 1000), *b = sa_malloc(sp, 1000), *c = sa_malloc(sp, 1000), *tail = sa_malloc(sp, 8);
  sa_free(b);
  sa_free(a);
  ASSERT_EQ(chunks(), 3);  // merged pair, c, tail
  auto *merged = reinterpret_cast<sa_chunk *>(dlist_head(&sp->chunks));
  EXPECT_FALSE(merged->in_use);
  EXPECT_EQ(merged->magic, SA_MAGIC_FREED);
  // The second block's lead is absorbed too: 1000 + 88 + 1000 = 2088 bytes.
  EXPECT_GE(merged->size, 2000u);
  EXPECT_EQ(dlist_size(&sp->bins[sa_bin_of(merged->size)]), 1u);
  sa_check(sp);
  sa_free(c);
  // The chunk before it is free by now, so the two merge, nothing follows them, and the whole heap
  // goes back at once.
  sa_free(tail);
  EXPECT_EQ(sp->heap_used, 0u);
  EXPECT_EQ(chunks(), 0);
}

TEST_F(Space, ReuseSplitsAFreedBlock) {
  void *a = sa_malloc(sp, 1000);
  void *keep = sa_malloc(sp, 8);
  size_t used = sp->heap_used;
  sa_free(a);
  // The freed 1000 bytes lie in bin 4. The request rounds to 104, which is bin 1, so the search
  // from bin 2 upwards finds them.
  void *small = sa_malloc(sp, 100);
  EXPECT_EQ(sp->heap_used, used);  // nothing new from the bump pointer
  EXPECT_GE(small, static_cast<void *>(sp->heap_start));
  EXPECT_LT(small, keep);
  EXPECT_EQ(header(small)->size, 104u);
  EXPECT_EQ(chunks(), 3);  // small, the split-off rest, keep
  sa_check(sp);
  sa_free(small);
  sa_free(keep);
  EXPECT_EQ(sp->heap_used, 0u);
}

TEST_F(Space, LargeAndAlignedRequests) {
  void *filler = sa_malloc(sp, 3 << 20);
  void *keep = sa_malloc(sp, 8);
  sa_free(filler);
  size_t used = sp->heap_used;
  // A request of 8 MiB or more never looks in the bins; one just below
  // reuses a freed chunk of bin 18.
  std::vector<uint8_t> big_region(40 << 20);
  sa_mspace *big = sa_mspace_init(big_region.data(), big_region.size());
  void *x = sa_malloc(big, 9 << 20);
  void *big_keep = sa_malloc(big, 8);
  sa_free(x);
  void *y = sa_malloc(big, 8 << 20);
  EXPECT_GT(y, big_keep);
  // This size belongs to bin 17, so the search looks in bin 18, where x lies.
  void *z = sa_malloc(big, (8 << 20) - 72);
  EXPECT_EQ(z, x);
  sa_free(y);
  sa_free(z);
  sa_free(big_keep);
  EXPECT_EQ(big->heap_used, 0u);
  // 0 and 1 give an alignment of 64, and 100 is rounded up to 128. Each block is cut from the
  // freed 3 MiB and merged back, so heap_used must stay as it was.
  for (size_t align : {0u, 1u, 64u, 100u, 4096u}) {
    void *p = sa_memalign(sp, align, 200);
    size_t want = align ? (align + 63) / 64 * 64 : 64;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % want, 0u) << align;
    EXPECT_GE(header(p)->size, 200u);
    sa_free(p);
  }
  EXPECT_EQ(sp->heap_used, used);
  sa_free(keep);
  EXPECT_EQ(sp->heap_used, 0u);
  EXPECT_EQ(sa_malloc(sp, 8 << 20), nullptr);  // more than the region
}

// Random allocations and frees with written patterns: no block overlaps
// another, magics stay intact, and everything freed gives the heap back.
TEST_F(Space, RandomTrafficKeepsBlocksApart) {
  // The fixed seed makes a failing sequence repeat exactly.
  std::mt19937 rng(7);
  struct block {
    uint8_t *p;
    size_t n;
    uint8_t fill;
  };
  std::vector<block> live;
  for (int step = 0; step < 4000; step++) {
    // Two steps in three allocate on average, so live blocks pile up between the frees.
    if (live.empty() || rng() % 3) {
      size_t n = 1 + rng() % 3000;
      size_t align = (rng() % 4 == 0) ? 256 : 0;
      auto *p = static_cast<uint8_t *>(align ? sa_memalign(sp, align, n) : sa_malloc(sp, n));
      if (!p) continue;
      if (align) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      }
      uint8_t fill = static_cast<uint8_t>(rng());
      memset(p, fill, n);
      live.push_back({p, n, fill});
    } else {
      size_t i = rng() % live.size();
      // Checked right before the free: a changed byte means that another block or a header was
      // written over this one.
      for (size_t k = 0; k < live[i].n; k++) ASSERT_EQ(live[i].p[k], live[i].fill);
      sa_free(live[i].p);
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  sa_check(sp);
  for (auto &b : live) {
    for (size_t k = 0; k < b.n; k++) ASSERT_EQ(b.p[k], b.fill);
    sa_free(b.p);
  }
  EXPECT_EQ(sp->heap_used, 0u);
  EXPECT_EQ(chunks(), 0);
}

TEST_F(Space, CorruptionIsFatal) {
  void *p = sa_malloc(sp, 16);
  // Keeps p from being the last chunk. Otherwise the free would mark it as returned, and the
  // second free would report a wrong magic instead.
  void *q = sa_malloc(sp, 16);
  sa_free(p);
  EXPECT_DEATH(sa_free(p), "block not in use");
  // The header looked up for foreign + 64 consists of the zero bytes before it, so its magic
  // matches neither state.
  alignas(64) static uint8_t foreign[128] = {};
  EXPECT_DEATH(sa_free(foreign + 64), "magic wrong");
  // in_use stays set, so the walk passes the freed p and then fails on q with the in-use message.
  header(q)->magic = 0;
  EXPECT_DEATH(sa_check(sp), "in-use chunk .* corrupt");
}
