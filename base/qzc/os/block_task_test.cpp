/*
 * Drives a task pool from outside through its public calls, first with the test's own thread as
 * the only runner, then with worker threads. Most tests follow one path: take a record, fill it,
 * submit it, run or wait until it completes, then read its flags and free it. The fixture gives
 * each test a fresh pool over a fixed block of memory, so a return to 64 available records shows
 * that none leaked. The load test needs no tasks at all and feeds the load formula with made-up
 * instants.
 */
#include "base/qzc/os/block_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {
// Exactly 64 records of 152 bytes: 64 x 152 = 9728. If block_task grows, fewer records fit and the
// counts of 64 below fail.
constexpr size_t RECORDS_BYTES = 9728;

struct Pool : ::testing::Test {
  void SetUp() override { records = block_task_init(pool.get(), memory, sizeof memory); }
  std::unique_ptr<block_task_pool> pool = std::make_unique<block_task_pool>();
  // The records placed here hold pointers and 64-bit fields, and a plain byte array promises no
  // alignment of its own.
  alignas(8) unsigned char memory[RECORDS_BYTES];
  int records = 0;
};

// Appends its argument to a shared list.
struct journal {
  std::mutex lock;
  std::vector<int> order;
  // Several workers may run this at once, hence the lock. Returning ERROR_SUCCESS makes the task
  // complete on its first run.
  static error_code note(void *data, int arg) {
    auto *j = static_cast<journal *>(data);
    std::lock_guard<std::mutex> g(j->lock);
    j->order.push_back(arg);
    return ERROR_SUCCESS;
  }
};

// Fills a record but does not submit it, so the caller can still change fields. free_when_done
// keeps its set default: a test that reads the record after completion must clear it before
// submitting. Blocks when the pool has no free record.
block_task *prepared(block_task_pool *pool, block_task_function fn, void *data, int arg, uint32_t priority) {
  block_task *t = block_task_alloc(pool);
  t->function = fn;
  t->data = data;
  t->arg = arg;
  t->priority = priority;
  return t;
}

// A plain variable without a lock: the test that uses it starts no workers, so one thread both
// moves and reads it.
qz_time fake_now;
qz_time fake_clock() { return fake_now; }
}  // namespace

TEST_F(Pool, RecordsCarvedFromMemory) {
  // Pins the record size on which RECORDS_BYTES is based.
  EXPECT_EQ(sizeof(block_task), 152u);
  EXPECT_EQ(records, 64);
  EXPECT_EQ(block_task_get_available(pool.get()), 64);
  block_task *t = block_task_alloc_non_blocking(pool.get());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "Unknown");
  EXPECT_EQ(t->thread, -1);
  EXPECT_TRUE(t->free_when_done);
  EXPECT_EQ(block_task_get_available(pool.get()), 63);
  block_task_free(t);
  EXPECT_EQ(block_task_get_available(pool.get()), 64);
  // Draining the pool until the call returns null must again yield 64, which shows that the record
  // freed above can be handed out anew.
  std::vector<block_task *> all;
  while (block_task *x = block_task_alloc_non_blocking(pool.get())) all.push_back(x);
  EXPECT_EQ(all.size(), 64u);
  for (auto *x : all) block_task_free(x);
}

// With no workers the caller runs the queue itself: priorities are served
// in turn, one task each, in queue order within a priority.
TEST_F(Pool, CallerRunsQueuedTasksInRoundRobinOfPriorities) {
  journal j;
  const uint32_t priorities[] = {0, 0, 1, 4, 4, 2};
  for (int i = 0; i < 6; i++) block_task_submit(prepared(pool.get(), journal::note, &j, i, priorities[i]));
  block_task *last = prepared(pool.get(), journal::note, &j, 99, 3);
  // Cleared before submission, because otherwise the record could already be back on the free list
  // when complete and thread are read below.
  last->free_when_done = 0;
  block_task_submit(last);
  block_task_process_until_complete(pool.get(), last);
  EXPECT_TRUE(last->complete);
  EXPECT_EQ(last->thread, debug_get_thread_num());
  // Round robin from priority 0: 0, 2 (p1), 5 (p2), 99 (p3), 3 (p4), 1 (p0) ...
  ASSERT_GE(j.order.size(), 4u);
  // Only the first four are compared: the caller may return once 99 has run, with 3, 1 and 4 still
  // queued.
  EXPECT_EQ((std::vector<int>(j.order.begin(), j.order.begin() + 4)), (std::vector<int>{0, 2, 5, 99}));
  block_task_free(last);
}

TEST_F(Pool, RetryCodeQueuesTheTaskAgainAndErrorsStillComplete) {
  struct counter {
    int runs = 0;
    int fail_first;
    error_code code;
    static error_code fn(void *data, int) {
      auto *c = static_cast<counter *>(data);
      // With fail_first 2, runs 1 and 2 return the code and run 3 succeeds. ERROR_TRY_AGAIN
      // therefore gives 3 runs, while ERROR_IO completes the task after its first.
      return ++c->runs <= c->fail_first ? c->code : ERROR_SUCCESS;
    }
  };
  struct case_ {
    error_code code;
    int expected_runs;
  };
  for (auto c : {case_{ERROR_TRY_AGAIN, 3}, case_{ERROR_IO, 1}}) {
    counter n{0, 2, c.code};
    block_task *t = prepared(pool.get(), counter::fn, &n, 0, 3);
    t->free_when_done = 0;
    block_task_submit(t);
    block_task_process_until_complete(pool.get(), t);
    EXPECT_EQ(n.runs, c.expected_runs);
    // Being queued again must not change the priority the task was given.
    EXPECT_EQ(t->priority, 3u);
    block_task_free(t);
  }
  EXPECT_EQ(block_task_get_available(pool.get()), 64);
}

TEST_F(Pool, InvalidPriorityRunsAtZeroWithLimitedWarning) {
  log_capture log(DEBUG_LEVEL_WARNING);
  fake_now = qz_dur_from_secs(100);
  // The clock is replaced before the first submission, so the warning limiter sees all four tasks
  // at 100 s and the fifth at 102 s. That gives one line at once, three suppressed, and a second
  // line reporting 3 and 2000 ms.
  time_init_with_time_clock(fake_clock);
  journal j;
  for (int i = 0; i < 4; i++) block_task_submit(prepared(pool.get(), journal::note, &j, i, 7));
  fake_now += qz_dur_from_secs(2);
  block_task *t = prepared(pool.get(), journal::note, &j, 4, 7);
  t->free_when_done = 0;
  block_task_submit(t);
  // Submission itself rewrites the priority to 0, before the task has run.
  EXPECT_EQ(t->priority, 0u);
  block_task_process_until_complete(pool.get(), t);
  // Drops the fake clock ahead of the ASSERT below, which could leave the test early with it still
  // installed.
  time_init_with_time_clock(nullptr);
  EXPECT_EQ(j.order, (std::vector<int>{0, 1, 2, 3, 4}));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("invalid priority 7 (0 lines suppressed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 4 (Unknown) invalid priority 7 (3 lines suppressed since last line 2000 ms ago)"),
            std::string::npos)
      << lines[1];
  block_task_free(t);
}

TEST_F(Pool, WorkersDeliverToCompletionQueue) {
  qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  block_task_completion_queue done;
  block_task_completion_queue_init(&done);
  // Set before any task is issued, since block_task_issue takes no queue argument and these tasks
  // rely on the pool's default.
  pool->default_completion_queue = &done;
  block_task_thread workers[2];
  for (auto &w : workers) ASSERT_EQ(block_task_thread_create(pool.get(), &w, -1), ERROR_SUCCESS);
  journal j;
  // A batch of 50 stays below the 64 records. Issuing all 200 before collecting would empty the
  // free list while this thread, the only collector, is still issuing.
  const int n = 200, batch = 50;  // records come back only when collected
  long extras = 0;
  for (int first = 0; first < n; first += batch) {
    for (int i = first; i < first + batch; i++)
      ASSERT_EQ(block_task_issue(pool.get(), "note", journal::note, &j, i, static_cast<uint32_t>(i % 5), i),
                ERROR_SUCCESS);
    for (int i = 0; i < batch; i++) {
      block_task *t = block_task_collect_completion(&done, true);
      ASSERT_TRUE(t->complete);
      // A record starts with this flag set but arrives here with it cleared: the collector owns it
      // now and has to free it.
      EXPECT_FALSE(t->free_when_done);
      EXPECT_GT(t->thread, 0);  // a worker's slot, not the caller's
      extras += t->extra;
      block_task_free(t);
    }
  }
  EXPECT_EQ(block_task_collect_completion(&done, false), nullptr);
  // Each task carried its index as extra, so the sum is 0 + 1 + ... + 199 = 19900 and would show a
  // lost or repeated delivery.
  EXPECT_EQ(extras, n * (n - 1) / 2);
  // The workers are joined before order is read without its lock and before the completion queue
  // is destroyed.
  for (auto &w : workers) EXPECT_EQ(block_task_thread_join(pool.get(), &w), ERROR_SUCCESS);
  EXPECT_EQ(j.order.size(), static_cast<size_t>(n));
  EXPECT_EQ(block_task_get_available(pool.get()), 64);
  block_task_completion_queue_destroy(&done);
}

TEST_F(Pool, WaitUntilCompleteSeesAWorkerFinish) {
  qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  block_task_thread w;
  ASSERT_EQ(block_task_thread_create(pool.get(), &w, -1), ERROR_SUCCESS);
  journal j;
  block_task *t = prepared(pool.get(), journal::note, &j, 1, 2);
  t->free_when_done = 0;
  block_task_submit(t);
  // This call leaves the task to others, so it needs the worker created above.
  block_task_wait_until_complete(pool.get(), t);
  EXPECT_TRUE(t->started && t->complete);
  EXPECT_LE(t->submitted_time, t->started_time);
  EXPECT_LE(t->started_time, t->finished_time);
  block_task_free(t);
  EXPECT_EQ(block_task_thread_join(pool.get(), &w), ERROR_SUCCESS);
}

// Workers sleep between tasks and every submitter sleeps or helps until its
// own task completes, while detached tasks come in bursts: each task needs
// one sleeping runner woken and each completion its waiter, and a caller
// whose task completed may have taken a task's wake-up. One lost wake-up
// holds the test until its deadline.
TEST_F(Pool, NoWakeUpIsLostAmongManySubmittersAndWaiters) {
  block_task_thread workers[3];
  for (auto &w : workers) ASSERT_EQ(block_task_thread_create(pool.get(), &w, -1), ERROR_SUCCESS);
  constexpr int submitters = 6, rounds = 300, bursts = 50, burst = 8;
  std::atomic<int> ran{0};
  // The lambda captures nothing, which lets it convert to the plain function pointer a task
  // stores; the counter travels through data.
  const block_task_function count = [](void *data, int) {
    static_cast<std::atomic<int> *>(data)->fetch_add(1);
    return ERROR_SUCCESS;
  };
  {
    // The inner block limits the deadline to the threaded part, up to the joining of the workers.
    test_deadline guard("a sleeping runner or waiter was never woken");
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; s++)
      threads.emplace_back([&, s] {
        for (int r = 0; r < rounds; r++) {
          block_task *t = prepared(pool.get(), count, &ran, s, static_cast<uint32_t>(r % 5));
          t->free_when_done = 0;
          block_task_submit(t);
          // Even submitters only sleep, odd ones also run queued tasks, so both kinds of sleeper
          // are on the pool at once.
          if (s % 2 == 0)
            block_task_wait_until_complete(pool.get(), t);
          else
            block_task_process_until_complete(pool.get(), t);
          EXPECT_TRUE(t->complete);
          block_task_free(t);
        }
      });
    for (int b = 0; b < bursts; b++) {
      for (int i = 0; i < burst; i++)
        ASSERT_EQ(block_task_issue(pool.get(), "count", count, &ran, i, 0, 0), ERROR_SUCCESS);
      const int expected = (b + 1) * burst;
      // Detached tasks are seen through the count alone; the submitters' add to it.
      ASSERT_TRUE(wait_until([&] { return ran.load() >= expected; }));
    }
    for (auto &t : threads) t.join();
    // A task adds to the count before its record is freed, so the full count does not yet mean 64
    // free records; this has to be waited for.
    ASSERT_TRUE(wait_until([&] { return block_task_get_available(pool.get()) == 64; }));
    for (auto &w : workers) EXPECT_EQ(block_task_thread_join(pool.get(), &w), ERROR_SUCCESS);
  }
  // 6 x 300 submitted tasks and 50 x 8 detached ones make 2200, each run exactly once.
  EXPECT_EQ(ran.load(), submitters * rounds + bursts * burst);
}

// Loads are 16.16 counts: a steady load settles on tasks x 65536 for every
// average (less the formula's truncations, under 0.1 %), also for counts
// whose products pass 32 bits.
TEST(BlockTaskLoad, SteadyStateAndLargeCounts) {
  block_task_pool pool;
  // Room for a single 152-byte record, enough for a pool that is only asked for its load.
  alignas(8) unsigned char memory[256];
  block_task_init(&pool, memory, sizeof memory);
  block_task_load_snapshot s;
  EXPECT_EQ(block_task_get_load(nullptr, &s), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(block_task_get_load(&pool, nullptr), ERROR_INVALID_ARGUMENT);
  for (int tasks : {1, 1000}) {
    block_task_load load{};
    qz_time now = qz_dur_from_secs(10);
    block_task_load_update_at(&load, tasks, 0, now);  // queued
    block_task_load_update_at(&load, -tasks, tasks, now);  // running, inside the same window
    for (int step = 0; step < 400; step++) {
      // One full update interval, so each step recomputes the averages; 400 steps let even the
      // slowest settle.
      now += 0x100000;
      block_task_load_update_at(&load, 0, 0, now);
    }
    EXPECT_EQ(load.instant, static_cast<uint32_t>(tasks) << 16);
    // The tolerance is 0.1 % of the expected value: 65.536 for one task, 65536 for 1000.
    for (uint32_t avg : load.average) EXPECT_NEAR(avg, tasks * 65536.0, tasks * 65.536) << tasks;
    // Below the update interval only the counts move.
    block_task_load_update_at(&load, 0, -tasks, now + 0xFFFFF);
    // One tick short of the interval, running has already dropped to 0 while instant still shows
    // the old load.
    EXPECT_EQ(load.instant, static_cast<uint32_t>(tasks) << 16);
    EXPECT_EQ(load.running, 0);
  }
}
