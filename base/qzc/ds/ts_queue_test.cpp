#include "base/qzc/ds/ts_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {
struct msg {
  slist_node link;
  int value;
};

int pushes, pops, destroys;
void on_push(ts_queue *q) { pushes += slist_empty(&q->list) ? 100 : 1; }
void on_pop(ts_queue *q) { pops += slist_empty(&q->list) ? 100 : 1; }
void on_destroy(ts_queue *) { destroys++; }
}  // namespace

TEST(TsQueue, FifoFrontInsertAndHooks) {
  msg region[4];
  ts_queue q;
  ASSERT_EQ(ts_queue_init(&q, region, sizeof(msg), sizeof region), ERROR_SUCCESS);
  EXPECT_EQ(freelist_total_items_i(&q.pool), 4u);
  q.on_push = on_push;
  q.on_pop = on_pop;
  q.on_destroy = on_destroy;
  pushes = pops = destroys = 0;

  msg a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(ts_queue_pop(&q), nullptr);
  EXPECT_EQ(pops, 0);  // no hook without a removal
  ts_queue_push_i(&q, &a);
  ts_queue_push_i(&q, &b);
  ts_queue_insert_front_i(&q, &c);
  EXPECT_EQ(pushes, 102);  // the hook sees the queue before the item goes on
  EXPECT_EQ(ts_queue_peek_blocking_timeout(&q, 0), &c);
  EXPECT_EQ(ts_queue_pop(&q), &c);
  EXPECT_EQ(ts_queue_pop_blocking(&q), &a);
  EXPECT_EQ(ts_queue_pop_blocking_timeout(&q, 0), &b);
  EXPECT_EQ(pops, 102);  // and after the item is off
  ts_queue_destroy(&q);
  EXPECT_EQ(destroys, 1);
}

TEST(TsQueue, TimedWaitsExpireOnAnEmptyQueue) {
  ts_queue q;
  ts_queue_init(&q, nullptr, 16, 0);
  qz_dur d = qz_dur_from_ms(20);
  qz_time start = time_internal_clock();
  EXPECT_EQ(ts_queue_pop_blocking_timeout(&q, d), nullptr);
  EXPECT_EQ(ts_queue_peek_blocking_timeout(&q, d), nullptr);
  EXPECT_GE(time_internal_clock() - start, 2 * d);
  ts_queue_destroy(&q);
}

// A waiter with a long time-out gets an item pushed by another thread.
TEST(TsQueue, ItemsCrossThreadsInOrder) {
  constexpr int N = 20000;
  static msg items[N];
  ts_queue q;
  ts_queue_init(&q, nullptr, sizeof(msg), 0);
  test_deadline deadline("a blocking pop missed its item");
  std::thread producer([&] {
    for (int i = 0; i < N; i++) {
      items[i].value = i;
      ts_queue_push_i(&q, &items[i]);
    }
  });
  for (int i = 0; i < N; i++) {
    void *m = i % 2 ? ts_queue_pop_blocking(&q) : ts_queue_pop_blocking_timeout(&q, qz_dur_from_secs(3600));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(static_cast<msg *>(m)->value, i);
  }
  producer.join();
  ts_queue_destroy(&q);
}

// One push with a peeker and a popper both waiting: the popper must get the
// item although the single wake-up may reach the peeker.
TEST(TsQueue, PeekerPassesTheWakeUpToAPopper) {
  msg region[2];
  for (int round = 0; round < 20; round++) {
    ts_queue q;
    ASSERT_EQ(ts_queue_init(&q, region, sizeof(msg), sizeof region), ERROR_SUCCESS);
    void *peeked = nullptr;
    void *popped = nullptr;
    std::thread peeker([&] { peeked = ts_queue_peek_blocking_timeout(&q, qz_dur_from_secs(60)); });
    std::thread popper([&] { popped = ts_queue_pop_blocking_timeout(&q, qz_dur_from_secs(60)); });
    time_sleep(qz_dur_from_ms(2));
    msg item{{}, round};
    ts_queue_push_i(&q, &item);
    popper.join();
    msg second{{}, -1};
    ts_queue_push_i(&q, &second);  // for a peeker that woke after the pop
    peeker.join();
    EXPECT_EQ(popped, &item);
    EXPECT_NE(peeked, nullptr);
    ts_queue_destroy(&q);
  }
}
