/*
 * Checks the bit array on hand-picked edges and against std::bitset as a model. Each test owns the
 * words and hands them over through bitarray_init, so it can also write them directly to plant
 * stray bits. A search that finds nothing is expected to return the count.
 */
#include "base/qzc/ds/bitarray.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <string>

TEST(Bitarray, CountsAndSearchesIgnoreBitsPastTheCount) {
  uint64_t words[2];
  bitarray b;
  bitarray_init(&b, words, 70);
  EXPECT_EQ(bitarray_set_all(&b), 70u);
  EXPECT_EQ(bitarray_count_set(&b), 70u);
  EXPECT_EQ(bitarray_count_clear(&b), 0u);
  EXPECT_EQ(bitarray_first_clear(&b), 70u);
  EXPECT_EQ(bitarray_first_set(&b), 0u);
  bitarray_assign(&b, 69, 0);
  bitarray_assign(&b, 70, 0);  // beyond the count: ignored
  EXPECT_EQ(bitarray_first_clear(&b), 69u);
  EXPECT_EQ(bitarray_clear_all(&b), 70u);
  // Bit 70 is bit 6 of word 1 (70 - 64 = 6), so this sets bits 70 to 127 and leaves 64 to 69
  // clear.
  words[1] = ~0ull << 6;  // only bits past the count
  EXPECT_EQ(bitarray_first_set(&b), 70u);
  EXPECT_EQ(bitarray_count_set(&b), 0u);

  bitarray_init(&b, words, 10);
  EXPECT_EQ(bitarray_first_set(&b), 10u);
  bitarray empty;
  bitarray_init(&empty, nullptr, 0);
  EXPECT_EQ(bitarray_set_all(&empty), 0u);
  EXPECT_EQ(bitarray_first_clear(&empty), 0u);
}

TEST(Bitarray, AgreesWithStdBitset) {
  std::mt19937 rng(3);
  uint64_t words[3];
  for (uint32_t count : {1u, 63u, 64u, 65u, 130u, 192u}) {
    bitarray b;
    // The words may still hold the previous round's bits while the model starts at zero, so
    // agreement relies on the init clearing them.
    bitarray_init(&b, words, count);
    std::bitset<192> oracle;
    for (int step = 0; step < 400; step++) {
      uint32_t bit = rng() % count;
      int v = static_cast<int>(rng() % 2);
      bitarray_assign(&b, bit, v);
      oracle[bit] = v;
      size_t first_set = count, first_clear = count;
      // Walking down makes the lowest index of each kind the last one stored.
      for (size_t i = count; i-- > 0;) {
        if (oracle[i]) first_set = i;
        else first_clear = i;
      }
      ASSERT_EQ(bitarray_count_set(&b), oracle.count());
      ASSERT_EQ(bitarray_first_set(&b), first_set);
      ASSERT_EQ(bitarray_first_clear(&b), first_clear);
    }
  }
}

TEST(Bitarray, ToString) {
  uint64_t w;
  bitarray b;
  bitarray_init(&b, &w, 4);
  bitarray_assign(&b, 0, 1);
  bitarray_assign(&b, 2, 7);
  // The size includes the terminator, so 3 leaves room for two bits.
  const struct {
    size_t size;
    std::string text;
  } cases[] = {{16, "1010"}, {5, "1010"}, {3, "10"}, {1, ""}};
  for (const auto &c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    bitarray_to_string(&b, buf, c.size);
    EXPECT_EQ(std::string(buf), c.text);
  }
  char untouched = 'x';
  bitarray_to_string(&b, &untouched, 0);
  EXPECT_EQ(untouched, 'x');
}
