#include "base/qzc/sync/spin_barrier.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Each round every thread writes its slot before the barrier and reads all
// slots after it: no thread leaves early, and what was written before the
// barrier is seen after it (plain writes: ThreadSanitizer checks the order).
TEST(OsSpinBarrier, ReleasesAllOnlyWhenAllArriveAndOrdersTheirWrites) {
  constexpr int threads = 4, rounds = 300;
  // Sleeping at once, spinning a little, spinning through every round.
  for (const int64_t spin_ns : {int64_t{0}, int64_t{20'000}, int64_t{100'000'000}}) {
    os_spin_barrier barrier;
    os_spin_barrier_init(&barrier, threads, spin_ns);
    std::vector<int> slots(threads * rounds, 0);
    std::vector<int> bad(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
      pool.emplace_back([&, t] {
        for (int r = 0; r < rounds; r++) {
          slots[static_cast<size_t>(r * threads + t)] = r + 1;
          os_spin_barrier_wait(&barrier);
          for (int u = 0; u < threads; u++)
            if (slots[static_cast<size_t>(r * threads + u)] != r + 1) bad[static_cast<size_t>(t)]++;
        }
      });
    for (auto &t : pool) t.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "spin " << spin_ns;
  }

  os_spin_barrier single;
  os_spin_barrier_init(&single, 1, 0);
  for (int i = 0; i < 3; i++) os_spin_barrier_wait(&single);
}

}  // namespace
