/*
 * Exercises message queues on a real loop: delivery limits, listener lookup, table capacity, slot
 * reuse, posting from a second thread and the one-registration rule. Tests create a queue with
 * make, listen, post, and then call qzloop_step, which is where listeners and completions run.
 * Most of them record the first message word, so order and count can be compared afterwards.
 */
#include "base/qzloop/qzloop_message.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

class Messages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS); }
  void TearDown() override {
    // The queue goes before the loop, because destroying it unregisters from that loop.
    if (made) qzloop_message_queue_destroy(&q);
    qzloop_destroy(loop);
  }
  // A failed assertion here only leaves make, not the calling test; made then stays false and
  // TearDown skips the queue.
  void make(int capacity, int max_per_wakeup) {
    ASSERT_EQ(qzloop_message_queue_create(loop, capacity, max_per_wakeup, &q), ERROR_SUCCESS);
    made = true;
  }
  qzloop *loop = nullptr;
  qzloop_message_queue q{};
  bool made = false;
};

struct seen {
  std::vector<uintptr_t> words;
  int completions = 0;
  static void listener(qzloop_message *m, void *arg) { static_cast<seen *>(arg)->words.push_back(m->word1); }
};

// A completion receives only the message and no argument, so the counter to raise is reached
// through this global. Set it before a message that carries complete is delivered.
seen *completion_target;
void complete(qzloop_message *) { completion_target->completions++; }

// Each row gives the total delivered after each step. With 25 posts and a limit of 10 the steps
// bring 10, 10, 5 and 0, hence 10, 20, 25, 25. A limit of 0 means none: all 100 arrive in the
// first step.
TEST_F(Messages, FullQueueRefusesAndBatchesFollowLimit) {
  struct row {
    uintptr_t posts;
    int max_per_wakeup;
    std::vector<size_t> delivered_after_step;
  } rows[] = {{100, 0, {100, 100}}, {25, 10, {10, 20, 25, 25}}, {100, 30, {30, 60, 90, 100}}};
  for (const row &r : rows) {
    make(100, r.max_per_wakeup);
    seen s;
    completion_target = &s;
    qzloop_message_listen(&q, 5, seen::listener, &s, nullptr);
    for (uintptr_t i = 0; i < r.posts; i++) {
      qzloop_message m{5, i, 0, 0, complete};
      ASSERT_EQ(qzloop_message_post(&q, &m), ERROR_SUCCESS);
    }
    qzloop_message extra{5, 999, 0, 0, complete};
    // Capacity is 100 in each row, so only the rows with 100 posts have used up the pool.
    if (r.posts == 100) {
      EXPECT_EQ(qzloop_message_post(&q, &extra), ERROR_OUT_OF_MEMORY);
    }
    for (size_t expect : r.delivered_after_step) {
      qzloop_step(loop, 0);
      EXPECT_EQ(s.words.size(), expect) << "max " << r.max_per_wakeup;
    }
    for (uintptr_t i = 0; i < r.posts; i++) ASSERT_EQ(s.words[i], i);
    EXPECT_EQ(s.completions, static_cast<int>(r.posts));
    // Room again once delivered.
    EXPECT_EQ(qzloop_message_post(&q, &extra), ERROR_SUCCESS);
    // The extra message is still queued; no further step runs, so it never reaches s.
    qzloop_message_queue_destroy(&q);
    made = false;
  }
}

TEST_F(Messages, ListenersByIdThenCompletionOnce) {
  make(8, 0);
  seen a, b, other;
  int sa, sb;
  ASSERT_EQ(qzloop_message_listen(&q, 7, seen::listener, &a, &sa), ERROR_SUCCESS);
  ASSERT_EQ(qzloop_message_listen(&q, 7, seen::listener, &b, &sb), ERROR_SUCCESS);
  ASSERT_EQ(qzloop_message_listen(&q, 8, seen::listener, &other, nullptr), ERROR_SUCCESS);
  // Both listeners of id 7 get the message, yet its completion must count once.
  completion_target = &a;
  qzloop_message m{7, 42, 0, 0, complete};
  qzloop_message_post(&q, &m);
  qzloop_step(loop, 0);
  EXPECT_EQ(a.words, std::vector<uintptr_t>{42});
  EXPECT_EQ(b.words, std::vector<uintptr_t>{42});
  EXPECT_TRUE(other.words.empty());
  EXPECT_EQ(a.completions, 1);
  EXPECT_EQ(qzloop_message_unlisten(&q, sa), ERROR_SUCCESS);
  // The slot now holds a removed entry, so a second unlisten is refused.
  EXPECT_EQ(qzloop_message_unlisten(&q, sa), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_message_listen(&q, 7, nullptr, nullptr, nullptr), ERROR_INVALID_ARGUMENT);
  qzloop_message_post(&q, &m);
  qzloop_step(loop, 0);
  EXPECT_EQ(a.words.size(), 1u);
  EXPECT_EQ(b.words.size(), 2u);
}

// 512 is half of the 1024 entries. The next listen is refused although slots are free, and one
// unlisten brings the count to 511 and makes room again.
TEST_F(Messages, ListenerTableHoldsHalfItsSize) {
  make(4, 0);
  seen s;
  int slots[512];
  for (int i = 0; i < 512; i++) ASSERT_EQ(qzloop_message_listen(&q, i, seen::listener, &s, &slots[i]), ERROR_SUCCESS);
  EXPECT_EQ(qzloop_message_listen(&q, 9999, seen::listener, &s, nullptr), ERROR_OUT_OF_MEMORY);
  qzloop_message_unlisten(&q, slots[0]);
  EXPECT_EQ(qzloop_message_listen(&q, 9999, seen::listener, &s, nullptr), ERROR_SUCCESS);
}

TEST_F(Messages, ChurnOfListenersLeavesDispatchBounded) {
  make(4, 0);
  seen s, keep;
  // This listener stays throughout, to show that reclaiming entries around it keeps it reachable.
  qzloop_message_listen(&q, 3, seen::listener, &keep, nullptr);
  // Every id once: without reclaiming removed entries the table would hold
  // no empty entry and a walk for an absent id would never end.
  for (uint32_t id = 100; id < 5100; id++) {
    int slot;
    ASSERT_EQ(qzloop_message_listen(&q, id, seen::listener, &s, &slot), ERROR_SUCCESS);
    ASSERT_EQ(qzloop_message_unlisten(&q, slot), ERROR_SUCCESS);
  }
  // Id 3 has a listener, while 4 and 77777 have none and so test that a walk for an absent id
  // ends.
  for (uint32_t id : {3u, 4u, 77777u}) {
    qzloop_message m{id, id, 0, 0, nullptr};
    qzloop_message_post(&q, &m);
  }
  qzloop_step(loop, 0);
  EXPECT_EQ(keep.words, std::vector<uintptr_t>{3});
  EXPECT_TRUE(s.words.empty());
}

// In the empty table the first listener takes the start slot of id 11 and the second the one after
// it. Once the first removes itself, its slot must stay marked as removed, or the second message
// would stop there and miss the second listener.
TEST_F(Messages, ListenerRemovingItselfKeepsOthersOfItsId) {
  make(4, 0);
  struct self_removing {
    qzloop_message_queue *q;
    int slot;
    int calls = 0;
    static void cb(qzloop_message *, void *arg) {
      auto *s = static_cast<self_removing *>(arg);
      s->calls++;
      qzloop_message_unlisten(s->q, s->slot);
    }
  } first{&q, 0};
  seen second;
  qzloop_message_listen(&q, 11, self_removing::cb, &first, &first.slot);
  qzloop_message_listen(&q, 11, seen::listener, &second, nullptr);
  qzloop_message m{11, 1, 0, 0, nullptr};
  // Both messages are queued before the step, so the removal happens between two deliveries of the
  // same drain.
  qzloop_message_post(&q, &m);
  qzloop_message_post(&q, &m);
  qzloop_step(loop, 0);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.words.size(), 2u);
}

TEST_F(Messages, PostsFromAnotherThreadArriveInOrder) {
  make(64, 0);
  seen s;
  qzloop_message_listen(&q, 1, seen::listener, &s, nullptr);
  // Far more than the 64 nodes, so the producer depends on nodes being returned while it runs.
  constexpr uintptr_t N = 2000;
  test_deadline deadline("posts from another thread stopped arriving");
  std::thread producer([&] {
    for (uintptr_t i = 0; i < N;) {
      qzloop_message m{1, i, 0, 0, nullptr};
      if (qzloop_message_post(&q, &m) == ERROR_SUCCESS) i++;
      else std::this_thread::yield();  // full: the payload stays ours, retry
    }
  });
  while (s.words.size() < N) qzloop_step(loop, 100);
  // All messages have arrived by now, so the producer has no post left to retry.
  producer.join();
  for (uintptr_t i = 0; i < N; i++) ASSERT_EQ(s.words[i], i);
}

TEST_F(Messages, QueueBindsToOneLoopOnly) {
  make(4, 0);
  // A separate registration, so the attempt cannot overwrite the one the queue is using.
  qzloop_queue_registration again{};
  EXPECT_EQ(qzloop_queue_register(loop, &q.queue, 0, [](void *, void *) {}, nullptr, &again), ERROR_ALREADY_EXISTS);
  // The refused registration left the first one working.
  seen s;
  qzloop_message_listen(&q, 2, seen::listener, &s, nullptr);
  qzloop_message m{2, 9, 0, 0, nullptr};
  qzloop_message_post(&q, &m);
  qzloop_step(loop, 0);
  EXPECT_EQ(s.words, std::vector<uintptr_t>{9});
}

}  // namespace
