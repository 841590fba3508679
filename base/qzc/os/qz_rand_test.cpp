#include "base/qzc/os/qz_rand.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/support/python_oracle.h"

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

TEST(Random, ShiftRegisterMatchesReference) {
  fast_rand32_state s;
  fast_rand32_init(&s, 0);
  for (int i = 0; i < 10; i++) EXPECT_EQ(fast_rand32_next(&s), 0u);
  std::string out = python_output(R"(
s = 0x12345678
for _ in range(1000):
    for _ in range(3):
        bit = s & 1
        s >>= 1
        if bit: s ^= 0xD0000001
    print(s)
)");
  auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 1000u);
  fast_rand32_init(&s, 0x12345678);
  for (const auto &l : lines) ASSERT_EQ(fast_rand32_next(&s), std::stoul(l));
}

TEST(Random, SystemSourceVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(system_rand32());
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
