/*
 * Exercises the byte buffer on fixed byte sequences: integers in both orders, short reads and
 * writes, the string forms, UTF-8 and the item walk. Tables hold the input with the expected
 * bytes, result and cursor position, and one loop runs each table. The amount consumed or lost is
 * checked beside the value, because callers depend on the cursor and the counts after a failure
 * too. Several tests keep using one buffer object, so the order of their steps matters.
 */
#include "base/qzc/ds/bytebuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies what lies before the cursor, so comparing it also checks how far the cursor moved.
std::vector<uint8_t> bytes(const bytebuf &bb) { return {bb.start, bb.cur}; }

TEST(Bytebuf, IntegersInBothOrders) {
  struct Case {
    int width, endianness;
    uint64_t value;
    std::vector<uint8_t> wire;
  } cases[] = {
      {1, 0, 0xAB, {0xAB}},
      {2, 0, 0x0102, {1, 2}},
      {2, 1, 0x0102, {2, 1}},
      {3, 0, 0x010203, {1, 2, 3}},
      {3, 1, 0x010203, {3, 2, 1}},
      {4, 0, 0x01020304, {1, 2, 3, 4}},
      {4, 1, 0x01020304, {4, 3, 2, 1}},
      {8, 0, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {8, 1, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto &c : cases) {
    uint8_t mem[8];
    bytebuf bb;
    bytebuf_init(&bb, mem, sizeof mem, c.endianness);
    switch (c.width) {
      case 1: bytebuf_write_1(&bb, (uint8_t)c.value); break;
      case 2: bytebuf_write_2(&bb, (uint16_t)c.value); break;
      case 3: bytebuf_write_3(&bb, (uint32_t)c.value); break;
      case 4: bytebuf_write_4(&bb, (uint32_t)c.value); break;
      case 8: bytebuf_write_8(&bb, c.value); break;
    }
    EXPECT_EQ(bytes(bb), c.wire) << c.width << "/" << c.endianness;
    // Seeking keeps the counts, so the last check of the loop covers both the write and the read.
    bytebuf_seek(&bb, 0);
    uint64_t back = 0;
    switch (c.width) {
      case 1: back = bytebuf_read_1(&bb); break;
      case 2: back = bytebuf_read_2(&bb); break;
      case 3: back = bytebuf_read_3(&bb); break;
      case 4: back = bytebuf_read_4(&bb); break;
      case 8: back = bytebuf_read_8(&bb); break;
    }
    EXPECT_EQ(back, c.value);
    EXPECT_FALSE(bytebuf_overflow(&bb) || bytebuf_underflow(&bb));
  }
}

TEST(Bytebuf, ShortWritesAndReadsCount) {
  uint8_t mem[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  bytebuf bb;
  bytebuf_init(&bb, mem, 2, BYTEBUF_BIG_ENDIAN);
  // Two of the four bytes fit: 1 and 2 are stored, 3 and 4 are counted.
  bytebuf_write_4(&bb, 0x01020304);
  EXPECT_EQ(bytes(bb), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(bytebuf_overflow_count(&bb), 2u);
  // Lies past the length of 2 given to the init, so it must keep its fill value.
  EXPECT_EQ(mem[2], 0xEE);

  // The first byte is 1 from the write above. The missing second byte reads as 0, which is the low
  // half in big-endian order (0x0100) and the high half in little-endian order (0x0001).
  bytebuf_init(&bb, mem, 1, BYTEBUF_BIG_ENDIAN);
  EXPECT_EQ(bytebuf_read_2(&bb), 0x0100u);
  EXPECT_EQ(bytebuf_underflow_count(&bb), 1u);
  bytebuf_init(&bb, mem, 1, BYTEBUF_LITTLE_ENDIAN);
  EXPECT_EQ(bytebuf_read_2(&bb), 0x0001u);

  uint8_t blob[6];
  // The nonzero fill shows that the four bytes without input are really set to 0.
  memset(blob, 0x55, sizeof blob);
  bytebuf_init(&bb, mem, 2, BYTEBUF_BIG_ENDIAN);
  bytebuf_read_blob(&bb, blob, sizeof blob);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[2], 0);
  EXPECT_EQ(blob[5], 0);
  EXPECT_EQ(bytebuf_underflow_count(&bb), 4u);
  // Clears the underflow and returns to the start, so three bytes into two lose just one.
  bytebuf_reset(&bb);
  bytebuf_write_blob(&bb, "xyz", 3);
  EXPECT_EQ(bytebuf_overflow_count(&bb), 1u);
  EXPECT_EQ(bytebuf_size_remaining(&bb), 0u);
  // Both calls stop at the end of the two bytes, so the cursor stays at 2.
  bytebuf_skip(&bb, 100);
  bytebuf_seek(&bb, 100);
  EXPECT_EQ(bytebuf_size_written(&bb), 2u);

  uint8_t big[16];
  bytebuf_init(&bb, big, sizeof big, BYTEBUF_BIG_ENDIAN);
  bytebuf_write_blob(&bb, "abcdef", 6);
  // Six bytes are already written, so the placeholder begins at offset 6 and ends at 10.
  EXPECT_EQ(bytebuf_write_placeholder(&bb, 4), 6u);
  EXPECT_EQ(bytebuf_size_written(&bb), 10u);
}

TEST(Bytebuf, Strings) {
  // Room 4 takes the whole string, room 3 gives up the "c" to keep the zero, and room 0 counts
  // three characters and the terminator.
  struct Case {
    size_t room;
    std::string wire;
    uint64_t overflow;
  } cases[] = {{4, std::string("abc\0", 4), 0}, {3, std::string("ab\0", 3), 1}, {0, "", 4}};
  for (const auto &c : cases) {
    uint8_t mem[8];
    bytebuf bb;
    bytebuf_init(&bb, mem, c.room, BYTEBUF_BIG_ENDIAN);
    bytebuf_write_string(&bb, "abc");
    EXPECT_EQ(std::string((char *)mem, bytebuf_size_written(&bb)), c.wire);
    EXPECT_EQ(bytebuf_overflow_count(&bb), c.overflow);
  }

  const char wire[] = "hello\0world";  // two strings
  bytebuf bb;
  // sizeof includes the final zero, so the buffer holds 12 bytes and both strings are terminated.
  bytebuf_init(&bb, (void *)wire, sizeof wire, BYTEBUF_BIG_ENDIAN);
  char out[4];
  EXPECT_EQ(bytebuf_read_string(&bb, out, sizeof out), 3u);
  EXPECT_STREQ(out, "hel");
  EXPECT_EQ(bytebuf_size_written(&bb), 4u);  // consumed size bytes
  char rest[16];
  // The read above took "hell" and kept three letters, so only "o" is left of the first string.
  EXPECT_EQ(bytebuf_read_string(&bb, rest, sizeof rest), 1u);
  EXPECT_STREQ(rest, "o");
  EXPECT_EQ(bytebuf_read_string(&bb, rest, sizeof rest), 5u);
  EXPECT_STREQ(rest, "world");
  // At the end of the buffer a string read returns 0 and counts no underflow.
  EXPECT_EQ(bytebuf_read_string(&bb, rest, sizeof rest), 0u);
  EXPECT_FALSE(bytebuf_underflow(&bb));

  // A nonzero word with "ok" and its zero, then a zero word with no string. These use up all 11
  // bytes, so the third call finds nothing to read.
  uint8_t flagged[] = {0, 0, 0, 1, 'o', 'k', 0, 0, 0, 0, 0};
  bytebuf_init(&bb, flagged, sizeof flagged, BYTEBUF_BIG_ENDIAN);
  EXPECT_EQ(bytebuf_read_truncatable_string(&bb, rest, sizeof rest), 2u);
  EXPECT_STREQ(rest, "ok");
  EXPECT_EQ(bytebuf_read_truncatable_string(&bb, rest, sizeof rest), 0u);
  EXPECT_STREQ(rest, "");
  EXPECT_EQ(bytebuf_read_truncatable_string(&bb, rest, sizeof rest), 0u);

  uint8_t s16[] = {0, 'h', 0, 'i', 0, 0};
  uint16_t w16[8];
  bytebuf_init(&bb, s16, sizeof s16, BYTEBUF_BIG_ENDIAN);
  EXPECT_EQ(bytebuf_read_string16(&bb, w16, 8), 2u);
  EXPECT_EQ(w16[1], 'i');
  EXPECT_EQ(w16[2], 0);

  const qz_wchar w[] = {'a', 0x1F600, 0};
  // Exactly two characters and the terminator at four bytes each.
  uint8_t mem32[12];
  bytebuf_init(&bb, mem32, sizeof mem32, BYTEBUF_LITTLE_ENDIAN);
  bytebuf_write_string32(&bb, w);
  EXPECT_FALSE(bytebuf_overflow(&bb));
  bytebuf_seek(&bb, 0);
  qz_wchar back[4];
  EXPECT_EQ(bytebuf_read_string32(&bb, back, 4), 2u);
  EXPECT_EQ(back[1], 0x1F600u);
  bytebuf_init(&bb, mem32, 8, BYTEBUF_LITTLE_ENDIAN);
  bytebuf_write_string32(&bb, w);  // 'a' fits, the emoji and the terminators do not
  // Twelve bytes are needed and eight are there, which leaves 4.
  EXPECT_EQ(bytebuf_overflow_count(&bb), 4u);
}

TEST(Bytebuf, Utf8CharacterReader) {
  struct Case {
    std::string in;
    error_code result;
    qz_wchar cp;
    // Where the cursor must stand afterwards, on errors too: C3 41 uses up the 41 as well, and a
    // cut E2 82 uses both bytes.
    size_t consumed;
  } cases[] = {
      {"A", ERROR_SUCCESS, 'A', 1},
      {"\xC3\xA9", ERROR_SUCCESS, 0xE9, 2},
      {"\xF0\x9F\x98\x80", ERROR_SUCCESS, 0x1F600, 4},
      {"\xC3\x41", ERROR_SYNTAX, 0, 2},
      {"\xE2\x82", ERROR_TRUNCATED, 0, 2},
      {"\x80", ERROR_SYNTAX, 0, 1},
      {"\xFF", ERROR_SYNTAX, 0, 1},
      {"", ERROR_TRUNCATED, 0, 0},
      {"\xC0\xAF", ERROR_SUCCESS, '/', 2},  // the low-level reader takes overlong forms
      {"\xF8\x88\x80\x80\x80", ERROR_SUCCESS, 0x200000, 5},
  };
  // In the five-byte row the lead F8 adds no bits and 88 adds 8, which three more bytes shift left
  // by 18: 8 << 18 = 0x200000.
  for (const auto &c : cases) {
    bytebuf bb;
    bytebuf_init(&bb, (void *)c.in.data(), c.in.size(), BYTEBUF_BIG_ENDIAN);
    qz_wchar cp = 0;
    EXPECT_EQ(bytebuf_read_utf8_char(&bb, &cp), c.result) << c.in;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(bytebuf_size_written(&bb), c.consumed) << c.in;
  }
  // Longer forms of 2F, 2E, 2F and 7F, each of which fits in one byte. The checked reader refuses
  // them but still consumes them whole.
  for (const char *overlong : {"\xC0\xAF", "\xE0\x80\xAE", "\xF0\x80\x80\xAF", "\xC1\xBF"}) {
    bytebuf bb;
    bytebuf_init(&bb, (void *)overlong, strlen(overlong), BYTEBUF_BIG_ENDIAN);
    qz_wchar cp = 0;
    EXPECT_EQ(bytebuf_read_utf8_char_checked(&bb, &cp), ERROR_SYNTAX);
    EXPECT_EQ(bytebuf_size_remaining(&bb), 0u);
  }
}

TEST(Bytebuf, Utf8Strings) {
  // One character for each encoded length: 1 + 2 + 3 + 4 = 10 bytes, and 11 with the terminator.
  const qz_wchar text[] = {'a', 0xE9, 0x20AC, 0x1F600, 0};
  uint8_t mem[16];
  bytebuf bb;
  bytebuf_init(&bb, mem, sizeof mem, BYTEBUF_BIG_ENDIAN);
  EXPECT_EQ(bytebuf_write_utf8(&bb, text), ERROR_SUCCESS);
  EXPECT_EQ(std::string((char *)mem), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  bytebuf_seek(&bb, 0);
  qz_wchar back[8];
  EXPECT_EQ(bytebuf_read_utf8(&bb, back, 8), 4u);
  // The size of the array includes its final zero, so the terminator is compared as well.
  EXPECT_EQ(memcmp(back, text, sizeof text), 0);
  bytebuf_seek(&bb, 0);
  // A null buffer stores nothing and only counts the characters.
  EXPECT_EQ(bytebuf_read_utf8(&bb, nullptr, 0), 4u);

  // A byte stays free for the terminator; the rest is still measured.
  bytebuf_init(&bb, mem, 4, BYTEBUF_BIG_ENDIAN);
  EXPECT_EQ(bytebuf_write_utf8(&bb, text), ERROR_TRUNCATED);
  EXPECT_EQ(bytebuf_size_written(&bb), 4u);  // "a", C3 A9, NUL
  // With 1 byte left, 0x20AC wants 3 and a spare one, so 4 - 1 = 3 are counted; 0x1F600 then adds
  // its full 4. The terminator takes the last byte and adds nothing.
  EXPECT_EQ(bytebuf_overflow_count(&bb), 4u + 3u);

  // Surrogates encoded one by one join; invalid code points are written as U+FFFD.
  const char pair[] = "\xED\xA0\xBD\xED\xB8\x80!";
  bytebuf_init(&bb, (void *)pair, sizeof pair - 1, BYTEBUF_BIG_ENDIAN);
  // ED A0 BD is D83D and ED B8 80 is DE00, which join into one character; "!" is the second. The
  // zero is left out of the length, so the text ends with the buffer.
  EXPECT_EQ(bytebuf_read_utf8(&bb, back, 8), 2u);
  EXPECT_EQ(back[0], 0x1F600u);
  bytebuf_init(&bb, mem, sizeof mem, BYTEBUF_BIG_ENDIAN);
  // A lone surrogate is replaced and still reported as success.
  EXPECT_EQ(bytebuf_write_utf8_char(&bb, 0xD800), ERROR_SUCCESS);
  EXPECT_EQ(std::string((char *)mem, 3), "\xEF\xBF\xBD");
}

// Collects the items of one walk; it reaches the callback through the user pointer.
struct Walk {
  std::vector<std::pair<uint32_t, std::string>> items;
};

// Stores the item before answering, so the one with key 99, which stops the walk, is counted too.
error_code collect(void *user, uint32_t key, bytebuf *value) {
  std::string v((char *)value->cur, bytebuf_size_remaining(value));
  static_cast<Walk *>(user)->items.emplace_back(key, v);
  return key == 99 ? ERROR_CANCELLED : ERROR_SUCCESS;
}

TEST(Bytebuf, ItemWalk) {
  struct Case {
    std::vector<uint8_t> wire;
    int endianness;
    error_code result;
    // Callbacks made before the result is known: stray bytes at the end show up after the first
    // item, while a length beyond the buffer is refused before its callback.
    size_t calls;
  } cases[] = {
      {{0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB}, 0, ERROR_SUCCESS, 1},
      {{0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB, 1, 2, 3}, 0, ERROR_SYNTAX, 1},
      {{0, 0, 0, 1, 0, 0, 0, 3, 0xAA, 0xBB}, 0, ERROR_SYNTAX, 0},
      {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 7}, 0, ERROR_SUCCESS, 2},
      {{0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, 0, ERROR_CANCELLED, 1},
      {{}, 0, ERROR_SUCCESS, 0},
      {{0, 0, 0, 1, 0, 0, 0, 0}, 1, ERROR_INVALID_ARGUMENT, 0},
  };
  for (const auto &c : cases) {
    bytebuf bb;
    bytebuf_init(&bb, (void *)c.wire.data(), c.wire.size(), c.endianness);
    Walk w;
    EXPECT_EQ(bytebuf_parse_evsip(&bb, &w, collect), c.result);
    EXPECT_EQ(w.items.size(), c.calls);
  }
}

}  // namespace
