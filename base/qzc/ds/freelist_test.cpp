/*
 * Checks the pool's hand-out order, its rounding of sizes and starts, and that slots stay inside
 * the region. One test follows three slots by address through use and return; the other runs a
 * table and compares the slots obtained by draining the pool with the computed total.
 */
#include "base/qzc/ds/freelist.h"

#include <gtest/gtest.h>

TEST(Freelist, FreshSlotsThenRecycledNewestFirst) {
  alignas(16) uint8_t region[3 * 24];
  freelist pool;
  // 20 bytes round up to 24 under the default alignment of 8, so 72 bytes give three slots.
  EXPECT_EQ(freelist_init_i(&pool, region, 20, 0, sizeof region), 24u);
  EXPECT_EQ(freelist_total_items_i(&pool), 3u);
  void *a = freelist_alloc_i(&pool), *b = freelist_alloc_i(&pool), *c = freelist_alloc_i(&pool);
  EXPECT_EQ(a, region);
  EXPECT_EQ(b, region + 24);
  EXPECT_EQ(c, region + 48);
  EXPECT_EQ(freelist_alloc_i(&pool), nullptr);
  *static_cast<uint64_t *>(a) = ~0ull;
  // Returning b and then a leaves a at the head, so a comes back first.
  freelist_free_i(&pool, b);
  freelist_free_i(&pool, a);
  EXPECT_EQ(freelist_alloc_i(&pool), a);
  EXPECT_EQ(*static_cast<uint64_t *>(a), 0u);  // first word cleared
  EXPECT_EQ(freelist_alloc_i(&pool), b);
  EXPECT_EQ(freelist_alloc_i(&pool), nullptr);

  // A chain given back goes behind what is already free.
  freelist_free_i(&pool, c);
  *static_cast<void **>(a) = b;
  // c is already free, so the order becomes c, a, b.
  freelist_add_list_i(&pool, a, b);
  EXPECT_EQ(freelist_alloc_i(&pool), c);
  EXPECT_EQ(freelist_alloc_i(&pool), a);
  EXPECT_EQ(freelist_alloc_i(&pool), b);
  EXPECT_EQ(freelist_alloc_i(&pool), nullptr);
}

TEST(Freelist, SizesAndAlignment) {
  alignas(64) uint8_t region[256];
  const struct {
    size_t offset, item, align, size;
    size_t rounded, total;
  } cases[] = {
      {0, 8, 8, 16, 8, 2},      {0, 9, 0, 256, 16, 16},  {0, 24, 32, 256, 32, 8},
      {0, 16, 8, 15, 16, 0},    // region smaller than one item
      {1, 8, 8, 16, 8, 1},      // start rounded up to the alignment
      {1, 8, 64, 40, 64, 0},    // rounding the start passes the end
  };
  for (const auto &c : cases) {
    freelist pool;
    // With offset 1, alignment 64 and size 40, the start moves to 64 while the end is 41, so
    // nothing fits.
    EXPECT_EQ(freelist_init_i(&pool, region + c.offset, c.item, c.align, c.size), c.rounded);
    EXPECT_EQ(freelist_total_items_i(&pool), c.total);
    size_t handed = 0;
    while (void *p = freelist_alloc_i(&pool)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (c.align ? c.align : 8), 0u);
      EXPECT_LE(static_cast<uint8_t *>(p) + c.rounded, region + c.offset + c.size);
      handed++;
    }
    EXPECT_EQ(handed, c.total) << c.item << " " << c.size;
  }
}
