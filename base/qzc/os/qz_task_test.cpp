/*
 * Runs the task scheduler on real task threads and checks its order, limits, blocking spawns,
 * sleeps, mailboxes and lock waits. Most tests call start() to set up threading and the task
 * threads, spawn task functions from the main thread, wait on shared state and then call
 * qz_task_fini(). Tasks report back through the journal, atomics or a state struct owned by the
 * test. Values that are not atomic, such as the mailbox vector, are read only after
 * qz_task_fini().
 */
#include "base/qzc/os/qz_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/os/qz_thread.h"
#include "tests/support/wait.h"

namespace {
// Guards journal, which tasks append to while the main thread polls its size.
std::mutex journal_lock;
std::vector<std::string> journal;
void note(const std::string &s) {
  std::lock_guard<std::mutex> g(journal_lock);
  journal.push_back(s);
}

// Notes its name and yields, three times.
void *yielder(void *arg) {
  for (int i = 0; i < 3; i++) {
    note(static_cast<const char *>(arg));
    qz_task_yield();
  }
  return nullptr;
}

std::atomic<int> finished{0};

// Spawns "b" first on purpose: each new task goes in right behind the spawner, so the later "a"
// overtakes it and the journal starts with "a".
void *spawn_pair(void *) {
  EXPECT_TRUE(qz_is_task());
  EXPECT_EQ(qz_task_spawn(yielder, const_cast<char *>("b"), "b"), ERROR_SUCCESS);
  EXPECT_EQ(qz_task_spawn(yielder, const_cast<char *>("a"), "a"), ERROR_SUCCESS);
  finished++;
  return nullptr;
}

// Never returns, so each task running it keeps its record occupied for good.
void *idle(void *) {
  for (;;) qz_task_yield();
}

// Spawns until the first refusal. With 16 records and two already in use, 14 spawns succeed and
// the fifteenth gives ERROR_OUT_OF_MEMORY.
void *count_to_limit(void *) {
  // task0, this task and 14 more fill the 16 records.
  int ok = 0;
  error_code e;
  while ((e = qz_task_spawn(idle, nullptr, "idle")) == ERROR_SUCCESS) ok++;
  EXPECT_EQ(e, ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(ok, QZ_TASKS_PER_THREAD - 2);
  finished++;
  return nullptr;
}

// The flag is stored before the ready call, so a blocking spawner that returns too early would
// still see false.
void *ready_late(void *arg) {
  qz_task_sleep(qz_dur_from_ms(1));
  static_cast<std::atomic<bool> *>(arg)->store(true);
  qz_task_ready();
  return nullptr;
}

struct sleeper_state {
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
};
void *sleeper(void *arg) {
  qz_task_sleep(qz_dur_from_ms(5));
  static_cast<sleeper_state *>(arg)->done = true;
  return nullptr;
}
// Counts how often this task gets a turn until another task sets done; without that it would loop
// for ever.
void *ticker(void *arg) {
  auto *s = static_cast<sleeper_state *>(arg);
  while (!s->done) {
    s->ticks++;
    qz_task_yield();
  }
  return nullptr;
}

msg_bus *bus_for_tasks;
std::atomic<int> events_read{0};
void *mailbox_reader(void *arg) {
  const uint32_t types[] = {11, 12};
  EXPECT_EQ(qz_task_subscribe_mailbox(bus_for_tasks, types, 2), ERROR_SUCCESS);
  // The oversized request of 31 types must be refused without disturbing the earlier subscription
  // to 11 and 12, which the loop below still depends on.
  std::vector<uint32_t> many(31, 13);
  EXPECT_EQ(qz_task_subscribe_mailbox(bus_for_tasks, many.data(), 31), ERROR_INSUFFICIENT_RESOURCES);
  // Signalled only after subscribing, so the blocking spawn cannot return, and the test cannot
  // publish, before the mailbox is in place.
  qz_task_ready();
  auto *got = static_cast<std::vector<uintptr_t> *>(arg);
  msg_bus_event ev;
  while (got->size() < 2) {
    if (qz_task_mailbox_poll(&ev) == ERROR_SUCCESS) got->push_back(ev.datum);
    else qz_task_yield();
  }
  // Set after both values are stored, as the main thread takes it as leave to stop the task
  // thread.
  events_read = 2;
  return nullptr;
}

// Makes the caller slot 0 of the demand model, without fault handlers, and then starts n task
// threads. A failed ASSERT here leaves only this helper, not the calling test.
void start(int n) {
  qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  ASSERT_EQ(qz_task_init(n), ERROR_SUCCESS);
}

// Joins and blocking spawns below have no deadline of their own.
class Tasks : public ::testing::Test {
  test_deadline deadline_{"a task thread did not end"};
};
}  // namespace

TEST_F(Tasks, RoundRobinWithTask0BetweenAndSwitchCount) {
  start(1);
  ASSERT_EQ(qz_task_spawn_remote(spawn_pair, nullptr, "spawner", 0), ERROR_SUCCESS);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(journal_lock);
    return journal.size() == 6;
  }));
  uint64_t switches = qz_task_fini();
  // New tasks go in just after the spawner, so "a" runs before "b".
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  EXPECT_GE(switches, 9u);
  EXPECT_FALSE(qz_is_task());
}

TEST_F(Tasks, SpawnLimitsAndErrors) {
  EXPECT_EQ(qz_task_spawn(idle, nullptr, "outside"), ERROR_UNKNOWN);
  msg_bus_event ev;
  EXPECT_EQ(qz_task_mailbox_poll(&ev), ERROR_INVALID_ARGUMENT);
  start(2);
  // With two task threads the valid indexes are 0 and 1, so 2 and -1 test both edges.
  EXPECT_EQ(qz_task_spawn_remote(idle, nullptr, "x", 2), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_task_spawn_remote(idle, nullptr, "x", -1), ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(qz_task_spawn_remote(count_to_limit, nullptr, "filler", 1), ERROR_SUCCESS);
  qz_task_yield();  // a plain yield outside tasks does nothing
  ASSERT_TRUE(wait_until([] { return finished >= 1; }));
  qz_task_fini();
}

TEST_F(Tasks, BlockingSpawnWaitsForReady) {
  start(1);
  std::atomic<bool> readied{false};
  ASSERT_EQ(qz_task_spawn_remote_blocking(ready_late, &readied, "late", 0), ERROR_SUCCESS);
  EXPECT_TRUE(readied);
  qz_task_fini();
}

TEST_F(Tasks, SleepLetsOtherTasksRun) {
  start(1);
  sleeper_state s;
  ASSERT_EQ(qz_task_spawn_remote(sleeper, &s, "sleeper", 0), ERROR_SUCCESS);
  ASSERT_EQ(qz_task_spawn_remote(ticker, &s, "ticker", 0), ERROR_SUCCESS);
  qz_task_sleep(qz_dur_from_ms(1));  // an ordinary thread just sleeps
  ASSERT_TRUE(wait_until([&] { return s.done.load(); }));
  qz_task_fini();
  EXPECT_GT(s.ticks.load(), 0);
}

TEST_F(Tasks, MailboxReceivesBusEvents) {
  auto bus = std::make_unique<msg_bus>();
  msg_bus_init(bus.get());
  bus_for_tasks = bus.get();
  start(1);
  std::vector<uintptr_t> got;
  ASSERT_EQ(qz_task_spawn_remote_blocking(mailbox_reader, &got, "reader", 0), ERROR_SUCCESS);
  msg_bus_publish(bus.get(), 11, 100);
  // Nobody subscribed to type 99, so its value 1 must not show up between 100 and 200.
  msg_bus_publish(bus.get(), 99, 1);
  msg_bus_publish(bus.get(), 12, 200);
  // Stopping the thread would strand queued events.
  ASSERT_TRUE(wait_until([] { return events_read >= 2; }));
  qz_task_fini();
  EXPECT_EQ(got, (std::vector<uintptr_t>{100, 200}));
  msg_bus_destroy(bus.get());
}

namespace {
os_lock shared_lock;
std::atomic<int> lock_stage{0};
void *lock_taker(void *arg) {
  lock_stage = 1;
  qz_task_lock_obtain(&shared_lock);  // yields while the main thread holds it
  lock_stage = 2;
  os_lock_release(&shared_lock);
  static_cast<sleeper_state *>(arg)->done = true;
  return nullptr;
}
}  // namespace

// A task waiting for a lock held elsewhere lets the other tasks of its
// thread run, and gets the lock once it is released.
TEST_F(Tasks, LockWaitYieldsToOtherTasks) {
  os_lock_init(&shared_lock);
  start(1);
  sleeper_state s;
  ASSERT_EQ(os_lock_obtain(&shared_lock), ERROR_SUCCESS);
  ASSERT_EQ(qz_task_spawn_remote(lock_taker, &s, "taker", 0), ERROR_SUCCESS);
  ASSERT_EQ(qz_task_spawn_remote(ticker, &s, "ticker", 0), ERROR_SUCCESS);
  // A hundred ticks while the main thread holds the lock show that the waiting task gives up its
  // turn; if it blocked the whole thread, the ticker would stall.
  ASSERT_TRUE(wait_until([&] { return s.ticks >= 100; }));
  EXPECT_EQ(lock_stage.load(), 1);
  os_lock_release(&shared_lock);
  ASSERT_TRUE(wait_until([&] { return s.done.load(); }));
  EXPECT_EQ(lock_stage.load(), 2);
  qz_task_fini();
  // Outside a task thread the ordinary primitives are used.
  EXPECT_EQ(qz_task_lock_obtain(&shared_lock), ERROR_SUCCESS);
  os_lock_release(&shared_lock);
}
