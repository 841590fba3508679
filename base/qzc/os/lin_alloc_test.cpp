/*
 * Checks exact addresses, sizes and offsets of the linear and ring allocators on small buffers, so
 * a change of header size, rounding or growth rule shows up here. The cases build on the state
 * left by their earlier lines, so the order of calls matters.
 */
#include "base/qzc/os/lin_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/qzc/os/fifo_alloc.h"

namespace {

TEST(LinAlloc, BumpsAlignedAndRefusesWhatDoesNotFit) {
  alignas(16) uint8_t mem[64];
  lin_alloc_t la;
  lin_alloc_init(&la, mem, sizeof mem);
  EXPECT_EQ(lin_alloc(&la, 3), mem);
  EXPECT_EQ(lin_alloc(&la, 1), mem + 8);
  // The position is 9 here. Aligned to 8 it becomes 16, leaving 48 of 64; unaligned it leaves 55.
  EXPECT_EQ(lin_alloc_remaining(&la, 8), 48u);
  EXPECT_EQ(lin_alloc_remaining(&la, 0), 55u);
  EXPECT_EQ(lin_alloc_aligned(&la, 1, 0), mem + 9);
  EXPECT_EQ(lin_alloc_aligned(&la, 1, 4), mem + 12);
  EXPECT_EQ(lin_alloc(&la, 49), nullptr);  // one byte more than the rest
  EXPECT_EQ(lin_alloc_remaining(&la, 8), 48u);
  EXPECT_EQ(lin_alloc(&la, 48), mem + 16);  // exactly the rest
  EXPECT_EQ(lin_alloc_remaining(&la, 8), 0u);
  EXPECT_EQ(lin_alloc(&la, 1), nullptr);
  // The position is now 64, the very end, where zero bytes still fit.
  EXPECT_NE(lin_alloc(&la, 0), nullptr);
}

TEST(DynLinAlloc, ChainsDoublingChunks) {
  dyn_lin_alloc_t d;
  ASSERT_EQ(dyn_lin_alloc_init(&d, 64), ERROR_SUCCESS);
  void *base = dyn_lin_alloc_get_base(&d);
  EXPECT_EQ(dyn_lin_alloc(&d, 40), base);
  void *big = dyn_lin_alloc(&d, 100);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(d.current, nullptr);
  // 40 of 64 bytes are used, so 100 doesn't fit and the new chunk is 2 * max(100, 64).
  EXPECT_EQ(d.current->size, 200u);
  EXPECT_EQ(d.current->base, big);
  ASSERT_NE(dyn_lin_alloc(&d, 300), nullptr);
  EXPECT_EQ(d.current->size, 600u);
  EXPECT_EQ((uintptr_t)dyn_lin_alloc(&d, 1) % 8, 0u);
  EXPECT_EQ(dyn_lin_alloc_get_base(&d), base);
  memset(big, 0xAB, 100);  // usable memory under the sanitizer
  dyn_lin_alloc_free(&d);
  EXPECT_EQ(dyn_lin_alloc_get_base(&d), nullptr);
}

TEST(FifoAlloc, RingOrderAndWrap) {
  alignas(8) uint8_t mem[256];
  fifo_alloc_t fa;
  fifo_alloc_init(&fa, mem, sizeof mem);
  EXPECT_EQ(fifo_alloc_max_available(&fa), 224u);
  void *a = fifo_alloc(&fa, 100);  // 128 bytes at 0
  ASSERT_EQ(a, mem + 16);
  EXPECT_EQ(fifo_alloc(&fa, 100), nullptr);  // would fill the rest exactly
  void *b = fifo_alloc(&fa, 90);             // 120 bytes at 128
  ASSERT_EQ(b, mem + 128 + 16);
  EXPECT_EQ(fa.start, 248u);
  fifo_alloc_free(&fa, a);
  void *c = fifo_alloc(&fa, 50);  // 80 bytes: not at the tail, wraps to 0
  EXPECT_EQ(c, mem + 16);
  // The gap from start 80 to end 128 is 48, less 32.
  EXPECT_EQ(fifo_alloc_max_available(&fa), 16u);
  fifo_alloc_free(&fa, b);
  fifo_alloc_free(&fa, c);
  // Freeing b moves end to 248; freeing c, at 0, brings it to 80, where start is.
  EXPECT_EQ(fa.start, fa.end);

  fifo_alloc_init(&fa, mem + 3, sizeof mem - 3);  // start rounded up to 8
  EXPECT_EQ(fa.base, mem + 8);
  EXPECT_EQ(fa.size, 248u);
  void *al = fifo_alloc_aligned(&fa, 10, 64);
  ASSERT_NE(al, nullptr);
  EXPECT_EQ((uintptr_t)al % 64, 0u);
  fifo_alloc_free(&fa, al);
  EXPECT_EQ(fa.start, fa.end);
  // The aligned form reserves alignment + 24 bytes and the plain one 32, hence the difference of
  // 64 - 8.
  EXPECT_EQ(fifo_alloc_aligned_max_available(&fa, 64), fifo_alloc_max_available(&fa) - 64 + 8);
}

TEST(FifoAlloc, UndoAndTrim) {
  alignas(8) uint8_t mem[256];
  fifo_alloc_t fa;
  fifo_alloc_init(&fa, mem, sizeof mem);
  void *a = fifo_alloc(&fa, 100);
  void *b = fifo_alloc(&fa, 40);
  fifo_alloc_undo_last(&fa, b);
  // b took 64 bytes at 128, so start returns from 192.
  EXPECT_EQ(fa.start, 128u);
  fifo_alloc_trim_last(&fa, a, 20);
  EXPECT_EQ(fa.start, 40u);
  EXPECT_EQ(fifo_alloc(&fa, 8), mem + 40 + 16);
}

TEST(FifoAllocDeathTest, MisuseAborts) {
  alignas(8) uint8_t mem[256];
  fifo_alloc_t fa;
  fifo_alloc_init(&fa, mem, sizeof mem);
  fifo_alloc(&fa, 10);
  void *b = fifo_alloc(&fa, 10);
  void *c = fifo_alloc(&fa, 10);
  // Each death statement runs in a child process, so the ring here keeps its three 40-byte blocks
  // for the next check.
  EXPECT_DEATH(fifo_alloc_free(&fa, b), "fifo_alloc_free not in FIFO order");
  EXPECT_DEATH(fifo_alloc_undo_last(&fa, b), "fifo_alloc_undo_last not called on last alloc");
  EXPECT_DEATH(fifo_alloc_trim_last(&fa, c, 100), "new_size > old_size");
}

}  // namespace
