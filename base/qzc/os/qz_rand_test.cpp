#include "base/qzc/os/qz_rand.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

TEST(Random, MersenneTwisterMatchesStandardLibrary) {
  for (uint32_t seed : {5489u, 0u, 1u, 0xDEADBEEFu}) {
    slow_rand32_state s;
    slow_rand32_init(&s, seed);
    std::mt19937 ref(seed);
    uint32_t last = 0;
    for (int i = 0; i < 10000; i++) {
      last = slow_rand32_next(&s);
      ASSERT_EQ(last, ref()) << seed << " at " << i;
    }
    if (seed == 5489u) {
      EXPECT_EQ(last, 4123659995u);
    }
  }
  slow_rand32_state s;
  slow_rand32_init(&s, 5489);
  EXPECT_EQ(slow_rand32_next(&s), 3499211612u);
}

// Stepping the register right by one with mask M is division by x modulo
// the register's polynomial Q = 1 + x*M(x); so each output times x^3,
// reduced modulo Q, gives back the one before it. This checks the outputs
// against that algebra, not against a second copy of the stepping loop.
uint32_t times_x3_mod_q(uint32_t s) {
  const uint64_t q = (uint64_t{0xD0000001u} << 1) | 1;  // x^32 + x^31 + x^29 + x + 1
  uint64_t v = uint64_t{s} << 3;
  for (int bit = 34; bit >= 32; bit--)
    if (v >> bit & 1) v ^= q << (bit - 32);
  return static_cast<uint32_t>(v);
}

TEST(Random, ShiftRegisterFollowsItsPolynomial) {
  fast_rand32_state s;
  fast_rand32_init(&s, 0);
  for (int i = 0; i < 10; i++) EXPECT_EQ(fast_rand32_next(&s), 0u);
  // Worked by hand: three feedbacks from 1, three plain shifts from the top bit.
  fast_rand32_init(&s, 1);
  EXPECT_EQ(fast_rand32_next(&s), 0x8C000001u);
  fast_rand32_init(&s, 0x80000000u);
  EXPECT_EQ(fast_rand32_next(&s), 0x10000000u);
  for (uint32_t seed : {0x12345678u, 1u, 0xFFFFFFFFu}) {
    fast_rand32_init(&s, seed);
    uint32_t before = seed;
    std::set<uint32_t> seen;
    for (int i = 0; i < 10000; i++) {
      uint32_t next = fast_rand32_next(&s);
      ASSERT_EQ(times_x3_mod_q(next), before) << seed << " at " << i;
      seen.insert(next);
      before = next;
    }
    EXPECT_EQ(seen.size(), 10000u);  // far from the period of 2^32 - 1
  }
}

TEST(Random, SystemSourceVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(system_rand32());
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
