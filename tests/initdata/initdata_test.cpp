#include <gtest/gtest.h>

#include <vector>

#include "tests/initdata/fixture.h"

// Registering here too makes this file's first dynamic initialiser run every
// entry, so the count below is taken before main.
QZ_INITDATA(initdata_test_probe) {}

namespace {
const int count_seen_before_main = initdata_fixture_count;
}  // namespace

TEST(Initdata, LibraryEntriesRunBeforeMainInPriorityOrder) {
  EXPECT_EQ(count_seen_before_main, 4);
  std::vector<int> order(initdata_fixture_order, initdata_fixture_order + initdata_fixture_count);
  EXPECT_EQ(order, (std::vector<int>{-5, 100, 5000, 7000}));
}

TEST(Initdata, SecondCallDoesNothing) {
  quorvane_init_prio_constructors();
  EXPECT_EQ(initdata_fixture_count, 4);
}
