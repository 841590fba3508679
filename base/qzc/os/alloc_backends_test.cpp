/*
 * Drives the pool and guard back ends through the public front end, and feeds the process-map
 * parser a made-up map. Pool tests start with pool_init, which turns its arguments into
 * properties, and then compare addresses, page counts and log text. Overruns and damaged headers
 * are provoked in a child process or a death test, so the crash does not end the test itself.
 * Several checks match log messages word for word, so rewording a message in a back end breaks
 * them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "base/qzc/os/alloc_backend.h"
#include "base/qzc/os/qz_thread.h"
#include "tests/support/fault_child.h"
#include "tests/support/log_capture.h"

// Each test runs in a process of its own, so each may pick a back end.

namespace {
// A zero or null argument leaves its property out, so the back end's default applies; an explicit
// count of 0 cannot be passed this way.
error_code pool_init(int pages, int arena_pages, const char *shm = nullptr, qz_alloc_dma_callback cb = nullptr) {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  if (pages) qz_alloc_prop_set_num_huge_pages(&props, pages);
  if (arena_pages) qz_alloc_prop_set_small_alloc_arena_pages(&props, arena_pages);
  if (shm) qz_alloc_prop_set_shm(&props, shm);
  if (cb) qz_alloc_prop_set_dma(&props, cb);
  return qz_alloc_init(1, &props);
}
}  // namespace

TEST(PagePool, HugeRunsFirstFitAndRefusals) {
  ASSERT_EQ(pool_init(0, 0), ERROR_SUCCESS);  // 28 pages, 1 arena page
  log_capture log(DEBUG_LEVEL_ERROR);
  // The arena holds page 27, so 27 pages are the longest run that can be had.
  void *big = huge_alloc(27);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(huge_alloc(1), nullptr);
  EXPECT_TRUE(log.has("Out of huge pages (28/28 allocated, want 1)."));
  qz_alloc_stats stats;
  EXPECT_EQ(qz_alloc_get_stats(&stats), ERROR_SUCCESS);
  EXPECT_EQ(stats.used_huge_pages, 28u);
  EXPECT_EQ(stats.total_huge_pages, 28u);
  huge_free(big, 27);
  void *again = huge_alloc(27);
  // First fit starts from page 0 again, so the freed run comes back at the same address.
  EXPECT_EQ(again, big);
  huge_free(again, 27);

  EXPECT_EQ(huge_alloc(0), nullptr);
  EXPECT_TRUE(log.has("0 out of sensible range (1-28)."));
  EXPECT_EQ(huge_alloc(29), nullptr);
  EXPECT_TRUE(log.has("29 out of sensible range (1-28)."));
  // 28 is within the sensible range, which is the size of the pool, but the arena's page breaks
  // the run. The other pages are free by now, hence 1/28.
  EXPECT_EQ(huge_alloc(28), nullptr);
  EXPECT_TRUE(log.has("Out of huge pages (1/28 allocated, want 28)."));

  // First fit skips past a used page.
  auto *a = static_cast<uint8_t *>(huge_alloc(2));
  // a holds pages 0 and 1, so b gets page 2. Once a is freed, a run of 3 cannot start before b and
  // lands on pages 3 to 5, while a run of 2 fits into the old place of a.
  auto *b = static_cast<uint8_t *>(huge_alloc(1));
  huge_free(a, 2);
  auto *c = static_cast<uint8_t *>(huge_alloc(3));
  EXPECT_EQ(c, b + HUGE_PAGE_SIZE);
  auto *d = static_cast<uint8_t *>(huge_alloc(2));
  EXPECT_EQ(d, a);
  huge_free(b, 1);
  huge_free(c, 3);
  huge_free(d, 2);
}

TEST(PagePool, BadFreesAreReportedNotFatal) {
  ASSERT_EQ(pool_init(4, 1), ERROR_SUCCESS);
  log_capture log(DEBUG_LEVEL_ERROR);
  auto *p = static_cast<uint8_t *>(huge_alloc(2));
  ASSERT_NE(p, nullptr);
  huge_free(p, 2);
  // The second free finds both pages unused and logs one line for each, with the page number in
  // the pool and the position in the run.
  huge_free(p, 2);
  EXPECT_EQ(log.count("Double-free or corruption on huge_free (page 0 = 1/2 of"), 1);
  EXPECT_EQ(log.count("Double-free or corruption on huge_free (page 1 = 2/2 of"), 1);
  int local;
  huge_free(&local, 1);
  EXPECT_TRUE(log.has("Tried to huge_free something not from huge_alloc."));
  // A run past the last page is cut to the pool: the in-use map is not overrun.
  auto *q = static_cast<uint8_t *>(huge_alloc(3));
  ASSERT_EQ(q, p);
  // q covers pages 0 to 2 of a pool of 4. Freeing 5 pages from page 2 is cut to 4 - 2 = 2, which
  // takes in page 3, the arena's own. Pages 0 and 1 stay in use until the last call.
  huge_free(q + 2 * HUGE_PAGE_SIZE, 5);
  EXPECT_TRUE(log.has("runs past the last page; freeing 2."));
  qz_alloc_stats stats;
  qz_alloc_get_stats(&stats);
  EXPECT_EQ(stats.used_huge_pages, 2u);  // pages 2 and 3 were freed
  huge_free(q, 2);
}

TEST(PagePool, SmallBlocksFromArenasAndReadableRanges) {
  // Static, because the callback is a plain function pointer and a lambda can convert to one just
  // when it captures nothing.
  static std::vector<void *> pages;
  ASSERT_EQ(pool_init(3, 2, nullptr, [](void *page) { pages.push_back(page); }), ERROR_SUCCESS);
  ASSERT_EQ(pages.size(), 3u);
  auto *base = static_cast<uint8_t *>(pages[0]);
  // Page 0 belongs to no arena here, so the bytes written by the pool's init can still be read.
  EXPECT_EQ(base[0], 0xFF);
  EXPECT_EQ(base[1], 0x00);
  void *p = small_alloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p, pages[1]);  // the last two pages are arenas
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  void *q = small_alloc_aligned(4096, 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
  // A block larger than one arena comes from neither.
  EXPECT_EQ(small_alloc(HUGE_PAGE_SIZE), nullptr);
  EXPECT_TRUE(pointer_readable(p, 16));
  EXPECT_TRUE(pointer_readable(base, 64));
  EXPECT_FALSE(pointer_readable(base + 3 * HUGE_PAGE_SIZE - 8, 8));  // the end is exclusive
  // Null lies outside the pool and outside the regions recorded from the process map.
  EXPECT_FALSE(pointer_readable(nullptr, 1));
  small_free(p);
  small_free(q);
  int count = 0;
  // The first parameter is the caller's argument, here the counter, and the second is the page.
  // The second visit returns 7, so the third page is not visited and count stays 2.
  EXPECT_EQ(qz_alloc_for_each_huge_page([](void *n, void *) { return ++*static_cast<int *>(n) == 2 ? 7 : 0; }, &count), 7);
  EXPECT_EQ(count, 2);
  // Known only when the library's lines fall inside the one read of the map.
  uintptr_t start, end;
  if (qz_alloc_libc_range(&start, &end)) {
    EXPECT_LT(start, end);
  }
}

TEST(PagePool, SharedMemoryPool) {
  // The process id keeps test runs going on at the same time from sharing one object.
  std::string name = "/qz-pool-test-" + std::to_string(getpid());
  ASSERT_EQ(pool_init(2, 1, name.c_str()), ERROR_SUCCESS);
  auto *p = static_cast<uint8_t *>(huge_alloc(1));
  ASSERT_NE(p, nullptr);
  p[100] = 42;
  // Another mapping of the same object sees the write.
  int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  void *other = mmap(nullptr, 2 * HUGE_PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(other, MAP_FAILED);
  // With two pages and one arena, huge_alloc(1) can return just page 0, so offset 100 is the same
  // byte in both mappings.
  EXPECT_EQ(static_cast<uint8_t *>(other)[100], 42);  // the pool's first page
  munmap(other, 2 * HUGE_PAGE_SIZE);
  // A successful init leaves the object's name in place, so the test has to remove it.
  shm_unlink(name.c_str());
}

TEST(ProcessMap, RegionsAndLibcRange) {
  log_capture log;
  alloc_maps_table t{};
  const char *text =
      "55550000-55551000 r--p 00000000 08:01 3000000000 /usr/bin/prog\n"
      "55551000-55552000 r-xp 00001000 08:01 3000000000 /usr/bin/prog\n"
      "55552000-55553000 rw-p 00002000 08:01 3000000000 /usr/bin/prog\n"
      "55553000-55554000 rw-p 00000000 00:00 0 \t [heap]\n"
      "7f000000-7f001000 r--p 00000000 08:01 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f001000-7f002000 r-xp 00001000 08:01 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f002000-7f003000 r-xp 00002000 08:01 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f005000-7f006000 r-xp 00005000 08:01 1234 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f100000-7f101000 r-xp 00000000 08:01 5678 /usr/lib/libcrypto.so.3\n"
      "7f200000-7f201000 ---p 00000000 00:00 0\n"
      "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 [stack]\n"
      "garbage line\n";
  alloc_maps_parse(&t, text);
  // The program's inode passes 32 bits and still matches; its executable
  // part is skipped; adjacent readable parts merge.
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.regions[0].start, 0x55550000u);
  EXPECT_EQ(t.regions[0].end, 0x55551000u);
  EXPECT_EQ(t.regions[1].start, 0x55552000u);
  // The program's last part ends at 0x55553000, where the heap starts, so the two lines become one
  // region.
  EXPECT_EQ(t.regions[1].end, 0x55554000u);
  EXPECT_EQ(t.regions[2].start, 0x7ffd0000u);
  EXPECT_EQ(t.libc_start, 0x7f001000u);
  // The part at 0x7f002000 continues the first one and extends the range. The part at 0x7f005000
  // leaves a gap, so it is logged and the range stays as it was.
  EXPECT_EQ(t.libc_end, 0x7f003000u);
  EXPECT_TRUE(log.has("Unexpected libc mappings: not continuous."));
  EXPECT_TRUE(log.has("Error parsing /proc/self/maps line, got 0 tokens: garbage line"));
}

TEST(GuardPages, OverrunFaultsAtOnce) {
  child_result r = run_child([] {
    qz_alloc_props props;
    qz_alloc_prop_init(&props);
    qz_alloc_prop_set_guard_small_pages(&props, 1);
    qz_alloc_prop_set_guard_small_end(&props, 1);
    // An exit code of its own tells a failed setup from the fault the test waits for.
    if (qz_alloc_init(2, &props) != ERROR_SUCCESS) _exit(90);
    qz_thread_init_params p{QZ_THREAD_TYPE_RAW, true, -1, nullptr, "main_thread"};
    qz_thread_init_ext(&p);
    auto *block = static_cast<volatile uint8_t *>(small_alloc_aligned(16, 64));
    // 64 is already a multiple of 16, so the block ends exactly at the back guard page and
    // block[64] is that page's first byte. The volatile pointer keeps the compiler from dropping
    // the writes.
    for (int i = 0; i < 64; i++) block[i] = 1;  // the whole block is usable
    block[64] = 1;
    _exit(0);
  });
  EXPECT_TRUE(r.exited(SIGSEGV)) << r.status << "\n" << r.output;
  // This wording stands for a page that is mapped but not accessible, which tells a guard page
  // from an address with no mapping.
  EXPECT_NE(r.output.find("invalid permissions for mapped object"), std::string::npos) << r.output;
}

TEST(GuardPages, BlocksHugePagesAndHeaderChecks) {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  qz_alloc_prop_set_guard_small_pages(&props, 1);
  qz_alloc_prop_set_guard_huge_pages(&props, 1);
  ASSERT_EQ(qz_alloc_init(2, &props), ERROR_SUCCESS);
  long page = sysconf(_SC_PAGESIZE);
  auto *p = static_cast<uint8_t *>(small_alloc(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p - 64) % static_cast<uintptr_t>(page), 0u);  // right after the front guard
  memset(p, 0xAB, 100);
  small_free(p);
  small_free(nullptr);
  auto *h = static_cast<uint8_t *>(huge_alloc(1));
  ASSERT_NE(h, nullptr);
  h[0] = 1;
  // The first and last bytes are both writable, so the guard pages lie outside the block.
  h[HUGE_PAGE_SIZE - 1] = 1;
  huge_free(h, 1);
  qz_alloc_stats stats;
  EXPECT_EQ(qz_alloc_get_stats(&stats), ERROR_SUCCESS);
  // The guard back end keeps no page counts and reports zeros.
  EXPECT_EQ(stats.total_huge_pages, 0u);
  EXPECT_EQ(qz_alloc_for_each_huge_page([](void *, void *) { return 0; }, nullptr), ERROR_NOT_SUPPORTED);
  auto *bad = static_cast<uint8_t *>(small_alloc(32));
  // The header starts 64 bytes before the block. On a little-endian machine its first byte is the
  // low byte of the first magic, so 0x12345678 becomes 0x12345600.
  bad[-64] = 0;
  EXPECT_DEATH(small_free(bad), "small alloc header pre-magic: 0x12345600 should be 0x12345678");
  // The first magic has to be whole again, or its check would fail before the second one is
  // reached. That one sits at offset 20, after 4 + 8 + 8 bytes.
  bad[-64] = 0x78;
  bad[-64 + 20] = 0;
  EXPECT_DEATH(small_free(bad), "post-magic: 0xfdcba900 should be 0xfdcba987");
}
