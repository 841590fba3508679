/*
 * Tests the queue set first from one thread, for argument checks, serving order and bounds, then
 * with threads that block on the shared condition. The threaded tests show that no waiter is left
 * asleep and that a timed wait ends amid wake-ups meant for others. Items live in the tests, and
 * each queue links them in place, so an item must stay put while queued.
 */
#include "base/qzc/ds/ts_mqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {
// link comes first because the queue writes its links there and hands back the same address, which
// drain casts to item.
struct item {
  dlist_node link;
  std::string name;
};

// Empties the set without blocking, so the names come out in serving order, each followed by a
// space.
std::string drain(ts_mqueue *mq) {
  std::string out;
  while (void *p = ts_mqueue_pop(mq)) out += static_cast<item *>(p)->name + " ";
  return out;
}
}  // namespace

TEST(TsMqueue, InitRejectsBadCounts) {
  ts_mqueue mq;
  // 17 is one more than TS_MQUEUE_MAX.
  for (int n : {0, -1, 17}) EXPECT_EQ(ts_mqueue_init(&mq, n), ERROR_INVALID_ARGUMENT) << n;
  EXPECT_EQ(ts_mqueue_init(nullptr, 1), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ts_mqueue_init(&mq, 16), ERROR_SUCCESS);
  ts_mqueue_destroy(&mq);
}

TEST(TsMqueue, WeightedRoundRobin) {
  // With weights 2 and 1, a1 and a2 use up the first turn, b1 the second, and a3 starts the next
  // round. In the last row b3 ends the turn, the empty queue 0 is skipped, and b4 follows at once.
  const struct {
    std::vector<int> weights;
    std::vector<std::vector<std::string>> queues;
    std::string order;
  } cases[] = {
      {{2, 1}, {{"a1", "a2", "a3", "a4"}, {"b1", "b2"}}, "a1 a2 b1 a3 a4 b2 "},
      {{0, 1}, {{"a1", "a2", "a3"}, {"b1", "b2"}}, "a1 a2 a3 b1 b2 "},
      {{1, 1, 1}, {{"a1", "a2"}, {}, {"c1", "c2"}}, "a1 c1 a2 c2 "},
      {{1, 3}, {{}, {"b1", "b2", "b3", "b4"}}, "b1 b2 b3 b4 "},
  };
  for (const auto &c : cases) {
    ts_mqueue mq;
    int n = static_cast<int>(c.queues.size());
    ASSERT_EQ(ts_mqueue_init(&mq, n), ERROR_SUCCESS);
    ts_mqueue_set_rr_weights(&mq, c.weights.data());
    std::vector<item> items;
    // The queues hold pointers into this vector, so it must not reallocate; the largest case has
    // six items.
    items.reserve(16);
    for (int q = 0; q < n; q++)
      for (const auto &name : c.queues[static_cast<size_t>(q)]) {
        items.push_back({{}, name});
        ASSERT_EQ(ts_mqueue_push_i(&mq, q, &items.back()), ERROR_SUCCESS);
      }
    EXPECT_EQ(drain(&mq), c.order);
    ts_mqueue_destroy(&mq);
  }
}

TEST(TsMqueue, BoundsAndSpecificPops) {
  ts_mqueue mq;
  ASSERT_EQ(ts_mqueue_init(&mq, 2), ERROR_SUCCESS);
  int bounds[2] = {2, 0};
  ts_mqueue_set_bounds(&mq, bounds);
  item a{{}, "a"}, b{{}, "b"}, c{{}, "c"}, d{{}, "d"};
  EXPECT_EQ(ts_mqueue_push_i(&mq, 0, &a), ERROR_SUCCESS);
  EXPECT_EQ(ts_mqueue_push_i(&mq, 0, &b), ERROR_SUCCESS);
  // A refused item is not linked, so c can be offered again below.
  EXPECT_EQ(ts_mqueue_push_i(&mq, 0, &c), ERROR_TRY_AGAIN);
  EXPECT_EQ(ts_mqueue_push_i(&mq, 2, &c), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ts_mqueue_push_i(&mq, -1, &c), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ts_mqueue_pop_specific(&mq, 1), nullptr);  // while queue 0 holds items
  EXPECT_EQ(ts_mqueue_push_i(&mq, 1, &d), ERROR_SUCCESS);
  EXPECT_EQ(ts_mqueue_pop_specific(&mq, 1), &d);
  EXPECT_EQ(ts_mqueue_pop_specific_blocking_timeout(&mq, 1, 0), nullptr);
  // The pops from queue 1 did not move the turn, so queue 0 is still first.
  EXPECT_EQ(ts_mqueue_pop_blocking_timeout(&mq, 0), &a);
  EXPECT_EQ(ts_mqueue_pop_specific_blocking(&mq, 0), &b);
  EXPECT_EQ(ts_mqueue_pop_blocking_timeout(&mq, qz_dur_from_ms(5)), nullptr);

  // A blocked producer gets in after a pop from its queue.
  test_deadline deadline("a blocked producer was never let in");
  ts_mqueue_push_i(&mq, 0, &a);
  ts_mqueue_push_i(&mq, 0, &b);
  std::thread producer([&] { EXPECT_EQ(ts_mqueue_push_blocking_i(&mq, 0, &c), ERROR_SUCCESS); });
  EXPECT_EQ(ts_mqueue_pop_blocking(&mq), &a);
  // Joined before draining, so that c is certain to be queued behind b.
  producer.join();
  EXPECT_EQ(drain(&mq), "b c ");
  ts_mqueue_destroy(&mq);
}

// Producers waiting for room and consumers waiting for their own queue share
// one condition; a wake-up handed to the wrong kind of waiter must not be
// lost, or this hangs.
TEST(TsMqueue, MixedWaitersAllMakeProgress) {
  constexpr int PER = 3000;
  test_deadline deadline("a waiter of the mixed queue lost its wake-up");
  ts_mqueue mq;
  ASSERT_EQ(ts_mqueue_init(&mq, 4), ERROR_SUCCESS);
  // One slot per queue makes producers wait for room often, while consumers wait for items on the
  // same condition.
  int bounds[4] = {1, 1, 1, 1};
  ts_mqueue_set_bounds(&mq, bounds);
  // Static, since 12000 items would take a lot of stack.
  static item items[4][PER];
  std::vector<std::thread> threads;
  std::atomic<long> sum{0};
  for (int q = 0; q < 4; q++) {
    threads.emplace_back([&, q] {
      for (int i = 0; i < PER; i++) ts_mqueue_push_blocking_i(&mq, q, &items[q][i]);
    });
    threads.emplace_back([&, q] {
      for (int i = 0; i < PER; i++) {
        void *p = ts_mqueue_pop_specific_blocking(&mq, q);
        // Each queue has one producer and one consumer, so the addresses must come back in push
        // order. The failure is recorded without leaving the loop, as a consumer that stopped
        // would leave its producer blocked.
        if (p != &items[q][i]) ADD_FAILURE() << "out of order in queue " << q;
        sum++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(sum.load(), 4 * PER);
  EXPECT_EQ(mq.total, 0);
  ts_mqueue_destroy(&mq);
}

// Wake-ups that find nothing must not restart the wait: the waiter returns
// although the queue's condition keeps firing for other queues.
TEST(TsMqueue, TimedWaitEndsDespiteOtherTraffic) {
  ts_mqueue mq;
  ASSERT_EQ(ts_mqueue_init(&mq, 2), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  item a{{}, "a"};
  test_deadline deadline("a timed wait did not end");
  std::thread noise([&] {
    // Nobody else uses queue 0, so each pop takes a off again before it is pushed anew. Every push
    // broadcasts and may wake the timed waiter on queue 1, which never gets an item.
    while (!done) {
      ts_mqueue_push_i(&mq, 0, &a);
      ts_mqueue_pop_specific(&mq, 0);
    }
  });
  EXPECT_EQ(ts_mqueue_pop_specific_blocking_timeout(&mq, 1, qz_dur_from_ms(50)), nullptr);
  // Must come before the join, or the noise loop would not end.
  done = true;
  noise.join();
  ts_mqueue_destroy(&mq);
}
