/*
 * Exercises the allocator from single blocks up to the choice of back end. The block tests
 * allocate, check the address, write to the memory and free it. The pointer test probes a mapping
 * whose last page is closed to access. The property tests fill a list on the stack through
 * setters, then inspect its entries or hand it to qz_alloc_init, which judges the list against the
 * type.
 */
#include "base/qzc/os/alloc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace {

// The alignment must not be zero, since the remainder would be undefined.
bool aligned(const void *p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

TEST(Alloc, SmallBlocksAreDistinctAlignedAndFreeable) {
  std::set<void *> seen;
  for (size_t size : {0u, 1u, 63u, 64u, 65u, 4096u, 100000u}) {
    void *p = small_alloc(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_TRUE(aligned(p, 64)) << size;
    // Blocks stay allocated until the loop below, so a repeated address means two live blocks
    // share memory; freeing here would let an address come round again legitimately.
    EXPECT_TRUE(seen.insert(p).second) << size;
    std::memset(p, 0xAB, size);
  }
  for (void *p : seen) small_free(p);
  small_free(nullptr);
}

TEST(Alloc, AlignedBlocks) {
  for (size_t a : {0u, 8u, 64u, 256u, 4096u, 65536u}) {
    void *p = small_alloc_aligned(a, 100);
    ASSERT_NE(p, nullptr) << a;
    // Zero is a valid request but has no remainder to check.
    if (a) {
      EXPECT_TRUE(aligned(p, a)) << a;
    }
    std::memset(p, 0, 100);
    small_free(p);
  }
}

TEST(Alloc, ImpossibleSizesFailCleanly) {
  // Near the top of size_t, rounding up wraps: adding 63 to this size gives 52, and adding 4095 to
  // the next one gives 3994.
  EXPECT_EQ(small_alloc(SIZE_MAX - 10), nullptr);
  EXPECT_EQ(small_alloc_aligned(4096, SIZE_MAX - 100), nullptr);
  EXPECT_EQ(huge_alloc(-1), nullptr);
  // The argument counts pages, so this positive count overflows once turned into bytes.
  EXPECT_EQ(huge_alloc(LONG_MAX), nullptr);
}

TEST(Alloc, HugePage) {
  auto *p = static_cast<char *>(huge_alloc(1));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(aligned(p, 64));
  p[0] = 1;
  p[HUGE_PAGE_SIZE - 1] = 2;
  huge_free(p, 1);
}

TEST(Alloc, PointerReadable) {
  long page = sysconf(_SC_PAGESIZE);
  auto *map = static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
  int local = 0;
  // Ranges are judged by every byte they touch. With 4096-byte pages, 4097 bytes from map + 4096
  // end on the byte at 8192, the first protected one, while two bytes from 4095 cross between
  // readable pages.
  const struct {
    const void *address;
    size_t length;
    bool readable;
  } cases[] = {
      {&local, sizeof local, true},
      {map, 2 * static_cast<size_t>(page), true},
      {map + page - 1, 2, true},
      {map + 2 * page, 1, false},
      {map + page, static_cast<size_t>(page) + 1, false},
      {nullptr, 1, false},
      {map, 0, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pointer_readable(c.address, c.length), c.readable) << c.address << "+" << c.length;
  munmap(map, 3 * page);
}

TEST(Alloc, SystemBackEndHasNoPool) {
  EXPECT_EQ(qz_alloc_for_each_huge_page([](void *, void *) { return 0; }, nullptr), ERROR_NOT_SUPPORTED);
  qz_alloc_stats stats;
  // Filled with ones first, so the zero counts below must have been written by the call.
  std::memset(&stats, 0xFF, sizeof stats);
  EXPECT_EQ(qz_alloc_get_stats(&stats), ERROR_SUCCESS);
  EXPECT_EQ(stats.free_huge_pages + stats.used_huge_pages + stats.total_huge_pages, 0u);
}

TEST(AllocProps, EighthEntryIsRefused) {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  // Repeating a property takes a new entry each time, which is how one setter fills the list.
  for (int i = 0; i < 7; i++) EXPECT_EQ(qz_alloc_prop_set_guard_huge_pages(&props, 1), 0) << i;
  EXPECT_EQ(qz_alloc_prop_set_num_huge_pages(&props, 1), 1);
  EXPECT_EQ(props.count, 8);
  EXPECT_EQ(qz_alloc_init(2, &props), ERROR_SUCCESS);  // all seven valid for guard
}

TEST(AllocInit, ChecksTypeAndProperties) {
  using setter = int (*)(qz_alloc_props *);
  const struct {
    const char *name;
    int type;
    setter set;  // null: no property list
    error_code expected;
  } cases[] = {
      {"system, no list", 0, nullptr, ERROR_SUCCESS},
      {"unknown type", 5, nullptr, ERROR_INVALID_ARGUMENT},
      {"negative type", -1, nullptr, ERROR_INVALID_ARGUMENT},
      {"system with a property", 0, [](qz_alloc_props *p) { return qz_alloc_prop_set_num_huge_pages(p, 4); },
       ERROR_INVALID_ARGUMENT},
      {"pool: 257 pages", 1, [](qz_alloc_props *p) { return qz_alloc_prop_set_num_huge_pages(p, 257); },
       ERROR_INVALID_ARGUMENT},
      {"pool: 33 arena pages", 1,
       [](qz_alloc_props *p) { return qz_alloc_prop_set_small_alloc_arena_pages(p, 33); }, ERROR_INVALID_ARGUMENT},
      {"pool: guard property", 1, [](qz_alloc_props *p) { return qz_alloc_prop_set_guard_small_end(p, 1); },
       ERROR_INVALID_ARGUMENT},
      {"guard: pool property", 2, [](qz_alloc_props *p) { return qz_alloc_prop_set_shm(p, "x"); },
       ERROR_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) {
    qz_alloc_props props;
    qz_alloc_prop_init(&props);
    // The setter's own result is ignored here; the verdict tested is that of qz_alloc_init.
    if (c.set) c.set(&props);
    EXPECT_EQ(qz_alloc_init(c.type, c.set ? &props : nullptr), c.expected) << c.name;
  }
  // The system back end is still the one in use.
  void *p = small_alloc(10);
  EXPECT_TRUE(aligned(p, 64));
  small_free(p);
}

TEST(AllocProps, TruthValuesKeepTheLowByte) {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  // 0x100 is nonzero but its low byte is 0, so it is stored as false; 0x101 keeps 1. The second
  // call appends an entry and leaves the first alone.
  qz_alloc_prop_set_guard_small_pages(&props, 0x100);
  qz_alloc_prop_set_guard_small_pages(&props, 0x101);
  EXPECT_EQ(props.props[0].value.num, 0);
  EXPECT_EQ(props.props[1].value.num, 1);
}

}  // namespace
