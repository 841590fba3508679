#include "codecs/video/generic/binheap.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

namespace {

struct keyed {
  int key;
};

bool key_less(const void *a, const void *b) { return static_cast<const keyed *>(a)->key < static_cast<const keyed *>(b)->key; }

TEST(Binheap, CapacityComesFromTheMemorySizeWithOneEntryHeldBack) {
  alignas(8) static char memory[4896];
  binheap_t h;
  EXPECT_EQ(binheap_init(&h, memory, 4896, key_less), 203);
  EXPECT_EQ(binheap_init(&h, memory, 96, key_less), 3);
  EXPECT_EQ(binheap_init(&h, memory, 95, key_less), 0);
  // A heap without room refuses every insert.
  keyed k{1};
  EXPECT_EQ(binheap_insert(&h, &k, nullptr), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(binheap_pop(&h), nullptr);
  binheap_init(&h, memory, 96, key_less);
  keyed items[4] = {{3}, {1}, {2}, {0}};
  int32_t handle = -1;
  for (int i = 0; i < 3; i++) EXPECT_EQ(binheap_insert(&h, &items[i], &handle), ERROR_SUCCESS);
  EXPECT_EQ(handle, 1) << "handles are handed out from the highest slot down";
  EXPECT_EQ(binheap_insert(&h, &items[3], nullptr), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(binheap_update(&h, -1), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(binheap_update(&h, 4), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(binheap_update(&h, 0), ERROR_INVALID_ARGUMENT) << "slot 0 is free";
}

TEST(Binheap, AnItemEqualToItsParentRisesAboveIt) {
  alignas(8) static char memory[960];
  binheap_t h;
  binheap_init(&h, memory, sizeof memory, key_less);
  keyed a{5}, b{5}, c{5};
  binheap_insert(&h, &a, nullptr);
  binheap_insert(&h, &b, nullptr);
  EXPECT_EQ(binheap_peek(&h), &b);
  binheap_insert(&h, &c, nullptr);
  EXPECT_EQ(binheap_peek(&h), &c);
}

// Random inserts, key changes with update, and pops against
// std::priority_queue, whose stale entries a handle map recognises.
TEST(Binheap, MatchesPriorityQueueUnderRandomInsertsUpdatesAndPops) {
  alignas(8) static char memory[96 * 64];
  std::mt19937 rng(83);
  for (int round = 0; round < 20; round++) {
    binheap_t h;
    const int32_t cap = binheap_init(&h, memory, sizeof memory, key_less);
    std::vector<keyed> items(static_cast<size_t>(cap));
    std::map<int32_t, std::pair<keyed *, int>> live;  // handle -> item, version
    using entry = std::tuple<int, int32_t, int>;        // key, handle, version
    std::priority_queue<entry, std::vector<entry>, std::greater<entry>> ref;
    std::vector<keyed *> spare;
    for (auto &k : items) spare.push_back(&k);
    int version = 0;
    for (int step = 0; step < 3000; step++) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5 && !spare.empty()) {
        keyed *k = spare.back();
        spare.pop_back();
        k->key = static_cast<int>(rng() % 50);
        int32_t handle = -1;
        ASSERT_EQ(binheap_insert(&h, k, &handle), ERROR_SUCCESS);
        ASSERT_EQ(live.count(handle), 0u);
        live[handle] = {k, ++version};
        ref.emplace(k->key, handle, version);
      } else if (op < 7 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        it->second.first->key = static_cast<int>(rng() % 50);
        it->second.second = ++version;
        ASSERT_EQ(binheap_update(&h, it->first), ERROR_SUCCESS);
        ref.emplace(it->second.first->key, it->first, version);
      } else if (!live.empty()) {
        while (live.count(std::get<1>(ref.top())) == 0 || live[std::get<1>(ref.top())].second != std::get<2>(ref.top()))
          ref.pop();
        auto *top = static_cast<keyed *>(binheap_pop(&h));
        ASSERT_NE(top, nullptr);
        ASSERT_EQ(top->key, std::get<0>(ref.top())) << "step " << step;
        // Ties may pop in another order: retire the popped item's own handle.
        int32_t handle = -1;
        for (auto &e : live)
          if (e.second.first == top) handle = e.first;
        ASSERT_GE(handle, 0);
        live.erase(handle);
        spare.push_back(top);
      }
      ASSERT_EQ(binheap_count(&h), static_cast<int32_t>(live.size()));
    }
  }
}

}  // namespace
