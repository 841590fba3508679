/*
 * Tests the prefork model through the public thread calls: parked threads take functions, hand
 * back results and return to their CPUs for reuse. Kernel thread ids show that a second create
 * reaches the same system thread, and captured log lines show the startup count and a refused
 * create.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "base/qzc/os/qz_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

// Each test runs in a process of its own, so each may start the model.

namespace {
// Returns the kernel's thread id as the result pointer, so that a join delivers it.
void *kernel_tid(void *) { return reinterpret_cast<void *>(static_cast<intptr_t>(syscall(SYS_gettid))); }

std::atomic<bool> release{false};
void *wait_for_release(void *arg) {
  wait_until([] { return release.load(); });
  return arg;
}

// Picks the first four online CPUs, whose numbers need not be 0 to 3, and returns false if there
// are fewer.
bool four_cpus(qz_cpu_set *set) {
  qz_cpu_set online;
  qz_cpu_set_init(&online);
  qz_cpu_set_get_online_cpus(&online);
  qz_cpu_set_init(set);
  if (qz_cpu_set_size(&online) < 4) return false;
  for (int i = 0; i < 4; i++) qz_cpu_set_set(set, qz_cpu_set_get_nth(&online, i), true);
  return true;
}
}  // namespace

TEST(Prefork, ParkedThreadsServeCreatesAndComeBack) {
  qz_cpu_set cpus;
  if (!four_cpus(&cpus)) GTEST_SKIP() << "fewer than four CPUs";
  log_capture log(DEBUG_LEVEL_DEBUG);
  qz_thread_init_params p{QZ_THREAD_TYPE_PREFORK, false, 4, &cpus, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  EXPECT_EQ(qz_thread_type(), QZ_THREAD_TYPE_PREFORK);
  EXPECT_TRUE(log.has("Thread init for PREFORK: 4 threads."));
  // The four threads include the main one, so three report.
  EXPECT_EQ(log.count("has started up"), 3);
  EXPECT_TRUE(log.has("has started up, 0 left"));

  int second_cpu = qz_cpu_set_get_nth(&cpus, 1);
  qz_thread t;
  ASSERT_EQ(qz_thread_create(&t, kernel_tid, nullptr, "first", -1), ERROR_SUCCESS);
  EXPECT_EQ(t, 1);  // the parked thread of the lowest free CPU
  void *tid1 = nullptr;
  ASSERT_EQ(qz_thread_join(t, &tid1), ERROR_SUCCESS);
  EXPECT_NE(tid1, nullptr);
  EXPECT_EQ(qz_thread_join_nonblocking(t, &tid1), ERROR_NOT_SUPPORTED);

  // A busy CPU refuses a second function; after the join the same system
  // thread takes the next one.
  ASSERT_EQ(qz_thread_create(&t, wait_for_release, &cpus, "busy", second_cpu), ERROR_SUCCESS);
  qz_thread other;
  // The slot of this CPU is still created or running, and a named CPU is refused rather than
  // waited for.
  EXPECT_EQ(qz_thread_create(&other, kernel_tid, nullptr, "refused", second_cpu), ERROR_IN_USE);
  EXPECT_TRUE(log.has("but thread 1 already there in state"));
  release = true;
  void *result = nullptr;
  ASSERT_EQ(qz_thread_join(t, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, &cpus);
  ASSERT_EQ(qz_thread_create(&t, kernel_tid, nullptr, "again", second_cpu), ERROR_SUCCESS);
  void *tid2 = nullptr;
  ASSERT_EQ(qz_thread_join(t, &tid2), ERROR_SUCCESS);
  // Equal ids prove that the parked thread was reused and no new one was made.
  EXPECT_EQ(tid2, tid1);

  EXPECT_EQ(qz_thread_join(t, &result), ERROR_NOT_FOUND);  // parked again: free
  // A CPU without a parked thread is an invalid argument, not a busy one.
  EXPECT_EQ(qz_thread_create(&other, kernel_tid, nullptr, "nowhere", 63), ERROR_INVALID_ARGUMENT);
}

TEST(Prefork, ExitAndAtExitHandlersInParkedThreads) {
  qz_thread_init_params p{QZ_THREAD_TYPE_PREFORK, false, 2, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
  // Static, so the captureless handlers can reach them.
  static int order[2];
  static int n;
  qz_thread t;
  ASSERT_EQ(qz_thread_create(
                &t,
                [](void *) -> void * {
                  qz_thread_atexit([](void *) { order[n++] = 1; }, nullptr);
                  qz_thread_atexit([](void *) { order[n++] = 2; }, nullptr);
                  // Leaves the function early; its argument must arrive as the join result, just
                  // like a returned value.
                  qz_thread_exit(reinterpret_cast<void *>(7));
                },
                nullptr, "exits", -1),
            ERROR_SUCCESS);
  void *result = nullptr;
  ASSERT_EQ(qz_thread_join(t, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, reinterpret_cast<void *>(7));
  // The handlers have finished before the join returns, so both entries can be read here.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(order[0], 2);  // newest first
  EXPECT_EQ(order[1], 1);
}
