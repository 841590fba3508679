/*
 * Exercises the pointer, text and byte rings on very small buffers, so that a few writes reach the
 * full and overflow cases. Single-threaded tests pin down which content survives, what is reported
 * as dropped and which error code comes back. Threaded tests pair a writer with a blocking reader,
 * and their expectations hold whichever thread gets to the ring first. Timed waits that are meant
 * to expire use 5 ms.
 */
#include "base/qzc/ds/ringbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {
// Records entries in the order the callback receives them; user carries the drops object given to
// ringbuf_init.
struct drops {
  std::vector<intptr_t> entries;
  static void fn(void *user, void *entry, int, void **) {
    static_cast<drops *>(user)->entries.push_back(reinterpret_cast<intptr_t>(entry));
  }
};
// The ring stores entries without following them, so small integers can pose as pointers.
void *p(intptr_t v) { return reinterpret_cast<void *>(v); }
}  // namespace

TEST(PointerRing, FullRingDropsOldestThroughCallback) {
  log_capture log;
  void *slots[4];
  drops d;
  ringbuf r;
  // Capacity 4 holds three entries, so the fourth write is the first to overflow.
  ringbuf_init(&r, slots, 4, drops::fn, &d);
  void *out;
  EXPECT_EQ(ringbuf_read(&r, &out), ERROR_NO_DATA);
  EXPECT_EQ(ringbuf_peek(&r, &out), ERROR_NO_DATA);
  for (intptr_t v = 1; v <= 3; v++) EXPECT_EQ(ringbuf_write(&r, p(v)), ERROR_SUCCESS);
  EXPECT_EQ(ringbuf_write_space(&r), 0);
  EXPECT_EQ(ringbuf_peek(&r, &out), ERROR_SUCCESS);
  // The peek sees the newest entry, 3, although 1 is next to be read.
  EXPECT_EQ(out, p(3));
  EXPECT_EQ(ringbuf_write(&r, p(4)), ERROR_IN_USE);
  EXPECT_EQ(d.entries, std::vector<intptr_t>{1});
  EXPECT_EQ(r.dropped, 1);
  EXPECT_EQ(log.count("Destroying value 0x1."), 1);
  for (intptr_t v = 2; v <= 4; v++) {
    ASSERT_EQ(ringbuf_read(&r, &out), ERROR_SUCCESS);
    EXPECT_EQ(out, p(v));
  }
  EXPECT_EQ(ringbuf_size(&r), 0);
  // Clearing hands every held entry to the callback, oldest first, across the wrap.
  for (intptr_t v = 5; v <= 7; v++) ringbuf_write(&r, p(v));
  // Forgets entry 1, recorded at the overflow, so that the list compared below holds only what the
  // clear hands over.
  d.entries.clear();
  ringbuf_clear(&r);
  EXPECT_EQ(d.entries, (std::vector<intptr_t>{5, 6, 7}));
  EXPECT_EQ(ringbuf_size(&r), 0);
  // Still 1 from the overflow, because clearing calls the callback without counting.
  EXPECT_EQ(r.dropped, 1);
}

TEST(PointerRing, BlockingReadWakesOnWriteAndTimedFormsExpire) {
  // Two slots hold one entry, so a single write fills the ring.
  void *slots[2];
  ts_ringbuf r;
  ASSERT_EQ(ts_ringbuf_init(&r, slots, 2, nullptr, nullptr), ERROR_SUCCESS);
  void *out = nullptr;
  EXPECT_EQ(ts_ringbuf_read_blocking_timeout(&r, qz_dur_from_ms(5), &out), ERROR_TIMEOUT);
  // The blocking calls below have no timeout of their own.
  test_deadline deadline("a blocking read missed its write");
  std::thread writer([&] { ts_ringbuf_write(&r, p(9)); });
  EXPECT_EQ(ts_ringbuf_peek_blocking(&r, &out), ERROR_SUCCESS);
  EXPECT_EQ(out, p(9));
  // The peek left entry 9 in place, so there is no space until the read below removes it.
  EXPECT_EQ(ts_ringbuf_wait_for_write_space(&r, qz_dur_from_ms(5)), ERROR_TIMEOUT);
  EXPECT_EQ(ts_ringbuf_read_blocking(&r, &out), ERROR_SUCCESS);
  // A zero duration still succeeds, because the space is tested before any wait.
  EXPECT_EQ(ts_ringbuf_wait_for_write_space(&r, 0), ERROR_SUCCESS);
  writer.join();
  ts_ringbuf_destroy(&r);
}

TEST(LineRing, ReadsAcrossWrapAndKeepsNewestOnOverflow) {
  struct step {
    std::vector<std::string> writes;
    // Includes the NUL, so 4 returns at most three characters.
    int buffer_size;  // of the read
    const char *expect;
  };
  // Each case starts with a fresh 8-byte ring, which holds 7 bytes. Sixteen bytes written at once
  // therefore leave the last seven, "9abcdef".
  const step cases[] = {
      {{"abc", "de"}, 64, "abcde"},
      {{"abcdef", "ghij"}, 64, "defghij"},      // wrapped, oldest overwritten
      {{"0123456789abcdef"}, 64, "9abcdef"},    // longer than the ring
      {{"abcdef"}, 4, "abc"},                    // cut to the caller's buffer
      {{""}, 64, nullptr},                       // nothing written
  };
  for (const auto &c : cases) {
    char storage[8];
    line_ringbuf r;
    line_ringbuf_init(&r, storage, sizeof storage);
    for (const auto &w : c.writes) line_ringbuf_write(&r, w.data(), static_cast<int>(w.size()));
    char out[64];
    // Starts at a value no successful read can store, so a length left unset would show.
    int n = -1;
    error_code e = line_ringbuf_read(&r, out, c.buffer_size, &n);
    if (!c.expect) {
      EXPECT_EQ(e, ERROR_NO_DATA);
      continue;
    }
    ASSERT_EQ(e, ERROR_SUCCESS) << c.expect;
    EXPECT_STREQ(out, c.expect);
    EXPECT_EQ(n, static_cast<int>(strlen(c.expect)));
  }
}

TEST(LineRing, ClearLeavesNoStaleBytes) {
  char storage[16];
  line_ringbuf r;
  line_ringbuf_init(&r, storage, sizeof storage);
  line_ringbuf_write(&r, "stale text", 10);
  // Both offsets now stand at 10, so "new" lands behind the old text and the read must return
  // those three bytes alone.
  line_ringbuf_clear(&r);
  char out[32];
  int n;
  EXPECT_EQ(line_ringbuf_read(&r, out, sizeof out, &n), ERROR_NO_DATA);
  line_ringbuf_write(&r, "new", 3);
  ASSERT_EQ(line_ringbuf_read(&r, out, sizeof out, &n), ERROR_SUCCESS);
  EXPECT_STREQ(out, "new");
}

TEST(LineRing, BlockingReadWaitsForText) {
  char storage[16];
  ts_line_ringbuf r;
  ts_line_ringbuf_init(&r, storage, sizeof storage);
  test_deadline deadline("a blocking read missed its text");
  // The text may arrive before or during the read; the lock-protected test for data covers both
  // orders.
  std::thread writer([&] { ts_line_ringbuf_write(&r, "hello", 5); });
  char out[16];
  int n;
  EXPECT_EQ(ts_line_ringbuf_read_blocking(&r, out, sizeof out, &n), ERROR_SUCCESS);
  EXPECT_STREQ(out, "hello");
  writer.join();
  ts_line_ringbuf_destroy(&r);
}

TEST(ByteRing, AllOrNothingAndDestructiveWrites) {
  struct case_ {
    const char *before;      // written normally first
    const char *destructive;
    // Counts old bytes overwritten as well as new bytes that never fit.
    size_t dropped;
    const char *readable;
  };
  // The capacity is 4. "abc" plus "de" makes five bytes, so one old byte goes; ten bytes into an
  // empty ring lose their own first six.
  const case_ cases[] = {
      {"abc", "de", 1, "bcde"},
      {"", "0123456789", 6, "6789"},
      {"ab", "c", 0, "abc"},
      {"abcd", "", 0, "abcd"},
  };
  for (const auto &c : cases) {
    byte_ringbuf r;
    ASSERT_EQ(byte_ringbuf_init(&r, 4), ERROR_SUCCESS);
    ASSERT_EQ(byte_ringbuf_write(&r, c.before, strlen(c.before)), ERROR_SUCCESS);
    // A value no case expects, so a count that is never stored fails even where 0 is right.
    size_t dropped = 99;
    byte_ringbuf_write_destructive(&r, c.destructive, strlen(c.destructive), &dropped);
    EXPECT_EQ(dropped, c.dropped) << c.destructive;
    size_t n = byte_ringbuf_n_readable(&r);
    ASSERT_EQ(n, strlen(c.readable));
    std::string got(n, '\0');
    EXPECT_EQ(byte_ringbuf_read(&r, got.data(), n), ERROR_SUCCESS);
    EXPECT_EQ(got, c.readable);
    byte_ringbuf_destroy(&r);
  }

  byte_ringbuf r;
  ASSERT_EQ(byte_ringbuf_init(&r, 4), ERROR_SUCCESS);
  EXPECT_EQ(byte_ringbuf_write(&r, "abc", 3), ERROR_SUCCESS);
  // Only one byte is free, so the two-byte write is refused whole. The read of 4 fails likewise,
  // and the count of 3 afterwards shows that neither moved anything.
  EXPECT_EQ(byte_ringbuf_write(&r, "de", 2), ERROR_IN_USE);
  char out[8];
  EXPECT_EQ(byte_ringbuf_read(&r, out, 4), ERROR_NO_DATA);
  EXPECT_EQ(byte_ringbuf_n_readable(&r), 3u);
  // Filling makes the ring full whatever it held: three readable bytes become four.
  byte_ringbuf_fill(&r, 0x5a);
  EXPECT_EQ(byte_ringbuf_n_readable(&r), 4u);
  EXPECT_EQ(byte_ringbuf_n_writeable(&r), 0u);
  EXPECT_EQ(byte_ringbuf_read(&r, out, 4), ERROR_SUCCESS);
  EXPECT_EQ(memcmp(out, "\x5a\x5a\x5a\x5a", 4), 0);
  byte_ringbuf_destroy(&r);
}

TEST(ByteRing, TimedReadExpiresAndLeavesBytes) {
  ts_byte_ringbuf r;
  ASSERT_EQ(ts_byte_ringbuf_init(&r, 16), ERROR_SUCCESS);
  ASSERT_EQ(ts_byte_ringbuf_write_nonblocking(&r, "abcd", 4), ERROR_SUCCESS);
  char out[16];
  // Four of the eight wanted bytes are there. The timeout must not consume them, which the count
  // below confirms.
  EXPECT_EQ(ts_byte_ringbuf_read_blocking_timeout(&r, out, 8, qz_dur_from_ms(5)), ERROR_TIMEOUT);
  size_t n;
  EXPECT_EQ(ts_byte_ringbuf_n_readable(&r, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 4u);
  // The source literal is only two bytes long, so the refusal has to come before any byte is
  // copied.
  EXPECT_EQ(ts_byte_ringbuf_write_blocking(&r, "x", 17), ERROR_IN_USE);  // never fits
  EXPECT_EQ(ts_byte_ringbuf_read_blocking(&r, out, 17), ERROR_NO_DATA);
  EXPECT_EQ(ts_byte_ringbuf_destroy(&r), ERROR_SUCCESS);
}

// One producer and one consumer with mismatched chunk sizes move a counted
// stream through a small ring without loss or reordering.
TEST(ByteRing, ProducerConsumerKeepsOrder) {
  ts_byte_ringbuf r;
  // With 13 bytes of capacity, the producer waits for 7 free bytes only while more than 6 are
  // held, and the consumer waits for 5 only while fewer than 5 are. They can never both be
  // waiting.
  ASSERT_EQ(ts_byte_ringbuf_init(&r, 13), ERROR_SUCCESS);
  const int total = 20000;
  test_deadline deadline("the byte ring's producer or consumer stalled");
  std::thread producer([&] {
    uint8_t chunk[7];
    for (int i = 0; i < total; i += 7) {
      // 20000 is 2857 * 7 + 1, so the last chunk is a single byte.
      int n = total - i < 7 ? total - i : 7;
      for (int k = 0; k < n; k++) chunk[k] = static_cast<uint8_t>(i + k);
      ASSERT_EQ(ts_byte_ringbuf_write_blocking(&r, chunk, static_cast<size_t>(n)), ERROR_SUCCESS);
    }
  });
  int got = 0;
  bool ok = true;
  while (got < total) {
    uint8_t chunk[5];
    int n = total - got < 5 ? total - got : 5;
    ASSERT_EQ(ts_byte_ringbuf_read_blocking(&r, chunk, static_cast<size_t>(n)), ERROR_SUCCESS);
    // Both sides cut the stream position to 8 bits, so a lost or swapped byte breaks the match.
    // Collecting into ok gives one verdict at the end.
    for (int k = 0; k < n; k++) ok &= chunk[k] == static_cast<uint8_t>(got + k);
    got += n;
  }
  producer.join();
  EXPECT_TRUE(ok);
  ts_byte_ringbuf_destroy(&r);
}
