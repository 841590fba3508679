/*
 * Checks the builder's text, length and overflow count together, since an append that cuts must
 * get all three right. A table drives plain appends over several buffer sizes; the other tests
 * walk one builder through a sequence in which each step starts from the state the last one left.
 * Formatting, editing, measuring without a buffer, time and hex dumps are covered that way.
 */
#include "base/qzc/ds/strbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/qzc/ds/bytebuf.h"

namespace {

// One builder's life: the pieces are appended in order, then text and overflow are compared. A
// size of 0 makes the test pass a null buffer.
struct AppendCase {
  int size;
  std::vector<std::string> pieces;
  std::string text;
  uint64_t overflow;
};

TEST(Strbuf, AppendCutsAndCounts) {
  // In the third row "hello" leaves 5 bytes, so " world" loses 6 - 5 + 1 = 2. In the last row the
  // empty piece meets a full buffer and adds nothing; only "d" counts.
  const AppendCase cases[] = {
      {10, {"hello world"}, "hello wor", 2},
      {10, {"hello", " ", "wor"}, "hello wor", 0},
      {10, {"hello", " world"}, "hello wor", 2},
      {0, {"abc", "de"}, "", 6},
      {1, {"abc"}, "", 3},
      {4, {"abc", "", "d"}, "abc", 1},
  };
  for (const auto &c : cases) {
    char buf[32];
    // The fill makes a stray write visible: buf is larger than any size in the table, so
    // buf[c.size] exists and must still be 'x'.
    memset(buf, 'x', sizeof buf);
    strbuf sb;
    strbuf_init(&sb, c.size ? buf : nullptr, c.size);
    for (const auto &p : c.pieces) strbuf_append(&sb, p.c_str());
    std::string got = c.size ? std::string(strbuf_string(&sb)) : "";
    EXPECT_EQ(got, c.text) << c.size;
    EXPECT_EQ(strbuf_length(&sb), c.text.size());
    EXPECT_EQ(strbuf_overflow_count(&sb), c.overflow) << c.size;
    if (c.size) {
      EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
      // size + overflow is what the whole text needed once something was cut.
      if (c.overflow) {
        size_t whole = 0;
        for (const auto &p : c.pieces) whole += p.size();
        // For "hello world" in 10 bytes this is 10 + 2 == 11 + 1, the last 1 being the NUL.
        EXPECT_EQ((uint64_t)c.size + c.overflow, whole + 1);
      }
    }
  }
}

TEST(Strbuf, CharactersFormatsAndEditing) {
  char buf[8];
  strbuf sb;
  strbuf_init(&sb, buf, sizeof buf);
  strbuf_appendf(&sb, "%d-%s", 42, "ab");
  EXPECT_STREQ(buf, "42-ab");
  strbuf_appendc(&sb, 'c');
  strbuf_appendc(&sb, 'd');
  EXPECT_STREQ(buf, "42-abcd");
  strbuf_appendc(&sb, 'e');  // one byte of room: counted, text unchanged
  EXPECT_STREQ(buf, "42-abcd");
  EXPECT_EQ(strbuf_overflow_count(&sb), 1u);
  // The text is full, so all three characters are lost and the count goes from 1 to 4.
  strbuf_appendf(&sb, "%s", "xyz");
  EXPECT_EQ(strbuf_overflow_count(&sb), 4u);
  EXPECT_EQ(strbuf_bytes_remaining(&sb), 0u);

  strbuf_reset(&sb);
  EXPECT_TRUE(strbuf_empty(&sb));
  EXPECT_EQ(strbuf_overflow_count(&sb), 0u);
  strbuf_appendf(&sb, "%s", "abcdefghij");
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(strbuf_overflow_count(&sb), 3u);

  strbuf_init(&sb, buf, sizeof buf);
  strbuf_append(&sb, "abcdef");
  strbuf_delete_from_front(&sb, 2);
  EXPECT_STREQ(buf, "cdef");
  strbuf_rewind(&sb, 1);
  EXPECT_STREQ(buf, "cde");
  // Rewinding by more than the length empties the text instead of moving cur before the start.
  strbuf_rewind(&sb, 10);
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(strbuf_empty(&sb));
  strbuf_append(&sb, "ab");
  strbuf_delete_from_front(&sb, 5);
  EXPECT_TRUE(strbuf_empty(&sb));

  // Measuring with no buffer.
  strbuf_init(&sb, nullptr, 0);
  // The result "00007" is five characters, plus the 1 counted at init for the NUL.
  strbuf_appendf(&sb, "%05d", 7);
  EXPECT_EQ(strbuf_overflow_count(&sb), 6u);
}

TEST(Strbuf, AdvanceAndTime) {
  char buf[8];
  strbuf sb;
  strbuf_init(&sb, buf, sizeof buf);
  memcpy(strbuf_cur_ptr(&sb), "abc", 3);
  strbuf_advance(&sb, 3);
  EXPECT_EQ(strbuf_length(&sb), 3u);
  strbuf_advance(&sb, 6);  // 4 bytes of room left
  EXPECT_EQ(strbuf_overflow_count(&sb), 2u);
  EXPECT_EQ(strbuf_length(&sb), 7u);
  EXPECT_EQ(buf[7], '\0');

  struct tm tm = {};
  // Years count from 1900 and months from 0, so this is December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 13;
  strbuf_init(&sb, buf, sizeof buf);
  strbuf_appendftime(&sb, "%Y", &tm);
  EXPECT_STREQ(buf, "2026");
  // "2026-12" needs 8 bytes with its NUL, and 4 are left after "2026".
  strbuf_appendftime(&sb, "%Y-%m", &tm);  // does not fit: nothing, nothing counted
  EXPECT_STREQ(buf, "2026");
  EXPECT_EQ(strbuf_overflow_count(&sb), 0u);
}

TEST(Strbuf, Hexdump) {
  uint8_t data[17];
  // Gives 0x01, 0x11 up to 0xf1; the 17th value, 257, wraps to 0x01 and lands on the second line.
  for (int i = 0; i < 17; i++) data[i] = (uint8_t)(i * 16 + 1);
  bytebuf bb;
  bytebuf_init(&bb, data, sizeof data, BYTEBUF_BIG_ENDIAN);
  // The dump covers the bytes counted as written, so the position is moved past all 17.
  bytebuf_skip(&bb, 17);
  char buf[256];
  strbuf sb;
  strbuf_init(&sb, buf, sizeof buf);
  strbuf_append_bytebuf_hexdump(&sb, &bb);
  EXPECT_STREQ(buf,
               "0000:  01 11 21 31 41 51 61 71 81 91 a1 b1 c1 d1 e1 f1\n"
               "0010:  01");
  EXPECT_EQ(bytebuf_size_written(&bb), 17u);

  char small[12];
  // Eleven characters fit, "0000:  01 1"; three are dropped for the dots.
  strbuf_init(&sb, small, sizeof small);
  strbuf_append_bytebuf_hexdump(&sb, &bb);
  EXPECT_STREQ(small, "0000:  0...");
  char tiny[3];
  strbuf_init(&sb, tiny, sizeof tiny);
  strbuf_append_bytebuf_hexdump(&sb, &bb);
  EXPECT_STREQ(tiny, "..");
}

}  // namespace
