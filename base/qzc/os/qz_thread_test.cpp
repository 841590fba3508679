/*
 * Exercises the thread layer in two models: demand threads, which occupy numbered slots and hold
 * CPUs, and raw threads, the state of a process where no start has succeeded. Tests on the demand
 * model call demand() first and so share one start; they rely on earlier tests having joined what
 * they created. Tests that need another start, or that end the process, run in a death-test child.
 * Workers park at a gate so that the main thread can inspect them while they are sure to exist,
 * then it opens the gate and joins them.
 */
#include "base/qzc/os/qz_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

// The threading model is chosen once per process. Tests that share the
// default demand model call demand(); tests that need another start run in
// a fresh child process (threadsafe death-test style re-executes the binary).

namespace {
// The static's initialiser runs once per process, so later calls do nothing and a second start is
// not attempted.
void demand() {
  static bool done = [] {
    qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
    EXPECT_EQ(qz_thread_init_ext(&p), ERROR_SUCCESS);
    return true;
  }();
  (void)done;
}

// Checks inside a child process: failures are printed and end the child.
#define CHILD_CHECK(cond)                                                             \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      fprintf(stderr, "CHILD CHECK FAILED line %d: %s\n", __LINE__, #cond);          \
      _exit(1);                                                                       \
    }                                                                                 \
  } while (0)

// Only a lambda without captures converts to this function pointer, so a body cannot lean on state
// from the parent. The style flag has to be set before EXPECT_EXIT reads it. A body that returns
// reaches exit(0), while a failed CHILD_CHECK leaves with 1 and so fails the expectation.
void in_child(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A gate that threads wait at until the test opens it.
struct gate {
  // Guards open and waiting. One condition variable carries both signals, arrivals to the test and
  // the opening to the workers, which is why both sides use notify_all.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered again, so a gate serves one round. A second round needs a
  // new gate.
  int waiting = 0;
  // Announces the caller before it sleeps. The wait is bounded, so a gate that stays shut cannot
  // hold a worker for ever, and the predicate lets a late arrival straight through an open gate.
  void wait() {
    std::unique_lock<std::mutex> l(m);
    waiting++;
    cv.notify_all();
    cv.wait_for(l, test_wait_limit, [&] { return open; });
  }
  // Gives false when fewer than n threads arrive within the limit, so callers assert the result
  // before they look at a worker.
  bool wait_for_waiters(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, test_wait_limit, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// Hands its argument back, which lets a join show that the result pointer came through unchanged.
void *wait_at_gate(void *g) {
  static_cast<gate *>(g)->wait();
  return g;
}

// Integers travel as pointers: 21 goes in and 42 comes back through the join, with no storage that
// must outlive the thread.
void *twice(void *x) { return reinterpret_cast<void *>(2 * reinterpret_cast<intptr_t>(x)); }

struct exit_trace {
  std::vector<int> events;
  int destroyed = 0;
};
// Counts destructor runs. A thread exit that dropped the stack without unwinding it would leave
// the count at 0.
struct frame_guard {
  exit_trace *t;
  ~frame_guard() { t->destroyed++; }
};
void record_1(void *arg) { static_cast<exit_trace *>(arg)->events.push_back(1); }
void record_2(void *arg) { static_cast<exit_trace *>(arg)->events.push_back(2); }
void nested_exit(exit_trace *t, int depth);
// Reading a volatile pointer for each call keeps the compiler from flattening the recursion, so
// every depth has a real frame to unwind.
void (*volatile descend)(exit_trace *, int) = nested_exit;
void nested_exit(exit_trace *t, int depth) {
  frame_guard g{t};
  // From depth 3 the frames for 3, 2, 1 and 0 are live when the exit is called, so four guards
  // must be destroyed. The exit must not return, or the recursion would go on below 0.
  if (depth == 0) qz_thread_exit(reinterpret_cast<void *>(77));
  descend(t, depth - 1);
}
void *exit_from_deep(void *arg) {
  auto *t = static_cast<exit_trace *>(arg);
  EXPECT_EQ(qz_thread_atexit(record_1, t), ERROR_SUCCESS);
  EXPECT_EQ(qz_thread_atexit(record_2, t), ERROR_SUCCESS);
  nested_exit(t, 3);
  return nullptr;
}

// Gives an empty string when the task is gone, because the stream then fails to open and getline
// leaves s empty.
std::string comm_of(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}
}  // namespace

TEST(DemandThreads, CreateJoinAndSlotReuse) {
  demand();
  EXPECT_EQ(qz_thread_type(), QZ_THREAD_TYPE_DEMAND);
  EXPECT_EQ(qz_thread_self(), 0);
  EXPECT_FALSE(qz_thread_foreign());
  EXPECT_STREQ(qz_thread_name(), "main_thread");

  // Starts at -1 so that the later check for an id above 0 proves that create wrote one. Id 0
  // belongs to the main thread.
  qz_thread t = -1, again = -1;
  ASSERT_EQ(qz_thread_create(&t, twice, reinterpret_cast<void *>(21), "doubler", -1), ERROR_SUCCESS);
  EXPECT_GT(t, 0);
  void *result = nullptr;
  EXPECT_EQ(qz_thread_join(t, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, reinterpret_cast<void *>(42));
  EXPECT_EQ(qz_thread_join(t, &result), ERROR_NOT_FOUND);  // now free
  ASSERT_EQ(qz_thread_create(&again, twice, nullptr, "doubler", -1), ERROR_SUCCESS);
  EXPECT_EQ(again, t);  // the freed slot is used again
  EXPECT_EQ(qz_thread_join(again, nullptr), ERROR_SUCCESS);

  // -1 and 64 are the nearest values on either side of the slot range 0 to 63.
  for (qz_thread bad : {qz_thread{-1}, qz_thread{64}, qz_thread{1000}}) EXPECT_EQ(qz_thread_join(bad, nullptr), ERROR_NOT_FOUND);
  EXPECT_EQ(qz_thread_join(qz_thread_self(), nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_thread_create(&t, twice, nullptr, "x", 64), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_thread_create(&t, twice, nullptr, "x", -2), ERROR_INVALID_ARGUMENT);
}

TEST(DemandThreads, NonBlockingJoinWaitsForTheEnd) {
  demand();
  gate g;
  qz_thread t;
  ASSERT_EQ(qz_thread_create(&t, wait_at_gate, &g, "gated", -1), ERROR_SUCCESS);
  // Once the worker is at the gate it cannot end before the release, so the try-again answer below
  // does not hang on timing.
  ASSERT_TRUE(g.wait_for_waiters(1));
  void *result = nullptr;
  EXPECT_EQ(qz_thread_join_nonblocking(t, &result), ERROR_TRY_AGAIN);
  g.release();
  EXPECT_EQ(qz_thread_join(t, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, &g);
}

TEST(DemandThreads, ExitUnwindsNestedCallsAndRunsAtExitNewestFirst) {
  demand();
  exit_trace trace;
  qz_thread t;
  ASSERT_EQ(qz_thread_create(&t, exit_from_deep, &trace, "leaver", -1), ERROR_SUCCESS);
  void *result = nullptr;
  ASSERT_EQ(qz_thread_join(t, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, reinterpret_cast<void *>(77));
  // record_1 was registered first and record_2 second, so running the newest first gives 2, then
  // 1.
  EXPECT_EQ(trace.events, (std::vector<int>{2, 1}));
  EXPECT_EQ(trace.destroyed, 4);  // every nested frame was unwound
}

// Names as the kernel reports them in /proc/self/task/*/comm.
TEST(DemandThreads, NamesAreKeptAndGivenToTheKernel) {
  demand();
  // The stored name is cut at 63 characters. The kernel's is cut at 15, since Linux keeps 16 bytes
  // per thread name with the terminator. The name of 70 crosses both limits and the one of 15 just
  // fits.
  const struct {
    std::string name;
    std::string stored, comm;
  } cases[] = {
      {"short", "short", "short"},
      {"exactly15chars_", "exactly15chars_", "exactly15chars_"},
      {std::string(70, 'n'), std::string(63, 'n'), std::string(15, 'n')},
  };
  for (const auto &c : cases) {
    struct seen {
      gate g;
      std::string name;
      uint32_t tid;
    } s;
    auto body = [](void *arg) -> void * {
      auto *x = static_cast<seen *>(arg);
      // Both fields are written before the gate's mutex is taken, so the main thread may read them
      // as soon as wait_for_waiters has seen this arrival.
      x->name = qz_thread_name();
      x->tid = static_cast<uint32_t>(gettid());
      x->g.wait();
      return nullptr;
    };
    qz_thread t;
    ASSERT_EQ(qz_thread_create(&t, body, &s, c.name.c_str(), -1), ERROR_SUCCESS);
    ASSERT_TRUE(s.g.wait_for_waiters(1));
    uint32_t port = 0;
    EXPECT_EQ(qz_thread_get_internal_identifier(t, &port, sizeof port), ERROR_SUCCESS);
    EXPECT_EQ(port, s.tid);
    EXPECT_EQ(s.name, c.stored);
    EXPECT_EQ(comm_of(port), c.comm);
    // The identifier must be a live kernel thread of this process, and each of those has a
    // directory under task.
    bool listed = false;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
      listed |= task.path().filename() == std::to_string(port);
    EXPECT_TRUE(listed);
    // Three bytes cannot hold the uint32_t identifier, so the call has to refuse instead of
    // writing a part of it.
    EXPECT_EQ(qz_thread_get_internal_identifier(t, &port, 3), ERROR_OUT_OF_MEMORY);
    s.g.release();
    EXPECT_EQ(qz_thread_join(t, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(qz_thread_get_internal_identifier(t, &port, sizeof port), ERROR_NOT_FOUND);
  }
  EXPECT_EQ(comm_of(static_cast<uint32_t>(gettid())), "main_thread");
}

TEST(DemandThreads, SixtyThreeRunAtOnceAndTheNextIsRefused) {
  demand();
  // Must exist before the refused create, whose message it has to catch.
  log_capture log(DEBUG_LEVEL_ERROR);
  gate g;
  std::vector<qz_thread> threads;
  // The main thread holds one of the 64 slots, which leaves 63 to fill.
  for (int i = 0; i < 63; i++) {
    qz_thread t;
    ASSERT_EQ(qz_thread_create(&t, wait_at_gate, &g, "many", -1), ERROR_SUCCESS) << i;
    threads.push_back(t);
  }
  // With all 63 parked, no slot can come free before the refusal is tested.
  ASSERT_TRUE(g.wait_for_waiters(63));
  qz_thread extra;
  EXPECT_EQ(qz_thread_create(&extra, wait_at_gate, &g, "one too many", -1), ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log.has("CPU set exceeded, cannot create more threads."));
  qz_thread_list();
  EXPECT_TRUE(log.has("Thread list:"));
  EXPECT_TRUE(log.has("RUNNING"));
  EXPECT_TRUE(log.has("[many]."));
  g.release();
  for (qz_thread t : threads) EXPECT_EQ(qz_thread_join(t, nullptr), ERROR_SUCCESS);
  qz_cpu_set free_cpus;
  qz_cpu_set_init(&free_cpus);
  EXPECT_EQ(qz_thread_get_free_cpus(&free_cpus), ERROR_SUCCESS);
  EXPECT_EQ(qz_cpu_set_size(&free_cpus), 63);  // every CPU came back
}

TEST(DemandThreads, Priorities) {
  demand();
  gate g;
  qz_thread t;
  ASSERT_EQ(qz_thread_create(&t, wait_at_gate, &g, "prio", -1), ERROR_SUCCESS);
  ASSERT_TRUE(g.wait_for_waiters(1));
  EXPECT_EQ(qz_thread_set_priority2(t, 2, 3), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_thread_set_priority2(t, 0, 3), ERROR_SUCCESS);
  EXPECT_EQ(qz_thread_set_priority(t, 0), ERROR_SUCCESS);
  EXPECT_EQ(qz_thread_set_priority(200, 5), ERROR_NOT_FOUND);
  EXPECT_EQ(qz_thread_set_priority2(200, 0, 3), ERROR_NOT_FOUND);
  g.release();
  EXPECT_EQ(qz_thread_join(t, nullptr), ERROR_SUCCESS);

  struct observed {
    gate g;
    int policy = -1, priority = -1;
  } o;
  // Reads its own scheduling only after the gate opens, so it reports whatever the main thread set
  // while it was waiting.
  auto body = [](void *arg) -> void * {
    auto *x = static_cast<observed *>(arg);
    x->g.wait();
    sched_param p{};
    pthread_getschedparam(pthread_self(), &x->policy, &p);
    x->priority = p.sched_priority;
    return nullptr;
  };
  ASSERT_EQ(qz_thread_create(&t, body, &o, "prio", -1), ERROR_SUCCESS);
  ASSERT_TRUE(o.g.wait_for_waiters(1));
  int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
  // Real-time scheduling needs a privilege the machine may not grant.
  error_code e = qz_thread_set_priority2(t, 1, 3);
  EXPECT_TRUE(e == ERROR_SUCCESS || e == ERROR_NOT_ALLOWED) << e;
  o.g.release();
  EXPECT_EQ(qz_thread_join(t, nullptr), ERROR_SUCCESS);
  // With Linux's FIFO range of 1 to 99, priority 3 maps to 1 + 98 * 3 / 6 = 50. A refused change
  // must leave the default policy in place.
  if (e == ERROR_SUCCESS) {
    EXPECT_EQ(o.policy, SCHED_FIFO);
    EXPECT_EQ(o.priority, lo + (hi - lo) * 3 / 6);
  } else {
    EXPECT_EQ(o.policy, SCHED_OTHER);
  }
}

TEST(DemandThreads, ForeignThreads) {
  demand();
  // A thread started by std::thread has no slot, so it has no name, reports the id -1 and cannot
  // register exit callbacks.
  std::thread other([] {
    EXPECT_TRUE(qz_thread_foreign());
    EXPECT_EQ(qz_thread_name(), nullptr);
    EXPECT_EQ(qz_thread_self(), -1);
    EXPECT_EQ(qz_thread_atexit(record_1, nullptr), ERROR_INVALID_ARGUMENT);
  });
  other.join();
  EXPECT_EQ(qz_thread_set_set_priority_function(nullptr), ERROR_NOT_SUPPORTED);
  // The non-null start value shows that the call clears its output even while it reports that it
  // is not supported.
  qz_thread_set_priority_function f = reinterpret_cast<qz_thread_set_priority_function>(1);
  EXPECT_EQ(qz_thread_get_set_priority_function(&f), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(f, nullptr);
}

TEST(DemandThreadsDeathTest, ExitOutsideASlotThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        demand();
        std::thread([] { qz_thread_exit(nullptr); }).join();
      },
      "Called qz_thread_exit\\(\\) in non-qz thread!");
}

TEST(ThreadModels, RawThreads) {
  in_child([] {
    // Nothing has been started in this child, so it is still in the raw model.
    CHILD_CHECK(qz_thread_type() == QZ_THREAD_TYPE_RAW);
    qz_thread t;
    CHILD_CHECK(qz_thread_create(&t, twice, reinterpret_cast<void *>(5), "raw", 3) == ERROR_SUCCESS);
    void *result = nullptr;
    CHILD_CHECK(qz_thread_join(t, &result) == ERROR_SUCCESS && result == reinterpret_cast<void *>(10));
    exit_trace trace;
    CHILD_CHECK(qz_thread_create(&t, exit_from_deep, &trace, "raw", -1) == ERROR_SUCCESS);
    CHILD_CHECK(qz_thread_join(t, &result) == ERROR_SUCCESS && result == reinterpret_cast<void *>(77));
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    CHILD_CHECK((trace.events == std::vector<int>{2, 1}));
    CHILD_CHECK(qz_thread_join_nonblocking(t, &result) == ERROR_NOT_SUPPORTED);
    CHILD_CHECK(qz_thread_foreign() && !qz_thread_name());
    CHILD_CHECK(qz_thread_self() == static_cast<qz_thread>(pthread_self()));
    qz_cpu_set s;
    qz_cpu_set_init(&s);
    CHILD_CHECK(qz_thread_allocate(&s, 1) == ERROR_NOT_SUPPORTED);
    CHILD_CHECK(qz_thread_get_free_cpus(&s) == ERROR_NOT_SUPPORTED);
    uint32_t port;
    CHILD_CHECK(qz_thread_get_internal_identifier(0, &port, sizeof port) == ERROR_NOT_SUPPORTED);
  });
}

TEST(ThreadModels, RefusedStartsLeaveTheRawModel) {
  in_child([] {
    // Holds CPUs 4 and 5. The cases try a type of 3, a count of 3 for these two CPUs, an empty
    // set, and a count of 0.
    qz_cpu_set two;
    qz_cpu_set_init(&two);
    qz_cpu_set_parselist("4-5", 3, &two);
    qz_cpu_set none;
    qz_cpu_set_init(&none);
    const struct {
      qz_thread_init_params p;
      error_code want;
    } cases[] = {
        {{3, false, -1, nullptr, "m"}, ERROR_INVALID_ARGUMENT},
        {{QZ_THREAD_TYPE_DEMAND, false, 3, &two, "m"}, ERROR_INVALID_ARGUMENT},
        {{QZ_THREAD_TYPE_DEMAND, false, -1, &none, "m"}, ERROR_INVALID_ARGUMENT},
        {{QZ_THREAD_TYPE_DEMAND, false, 0, &two, "m"}, ERROR_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
      // Each refusal must change nothing, which is also what lets the cases follow one another in
      // a single child.
      CHILD_CHECK(qz_thread_init_ext(&c.p) == c.want);
      CHILD_CHECK(qz_thread_type() == QZ_THREAD_TYPE_RAW);
    }
  });
}

// A create refused for want of a slot gives back the CPU it took.
TEST(ThreadModels, RefusedCreateReturnsItsCpu) {
  in_child([] {
    qz_cpu_set four;
    qz_cpu_set_init(&four);
    qz_cpu_set_parselist("0-3", 3, &four);
    // The count of 2 covers the main thread and one more, although the set offers four CPUs.
    qz_thread_init_params p{QZ_THREAD_TYPE_DEMAND, false, 2, &four, "main_thread"};
    CHILD_CHECK(qz_thread_init_ext(&p) == ERROR_SUCCESS);
    gate g;
    qz_thread t, u;
    CHILD_CHECK(qz_thread_create(&t, wait_at_gate, &g, "one", -1) == ERROR_SUCCESS);
    CHILD_CHECK(qz_thread_create(&u, wait_at_gate, &g, "two", -1) == ERROR_INSUFFICIENT_RESOURCES);
    CHILD_CHECK(qz_thread_create(&u, wait_at_gate, &g, "two", 9) == ERROR_INSUFFICIENT_RESOURCES);
    qz_cpu_set free_cpus;
    qz_cpu_set_init(&free_cpus);
    CHILD_CHECK(qz_thread_get_free_cpus(&free_cpus) == ERROR_SUCCESS);
    // The main thread has CPU 0 and thread "one" has CPU 1. CPUs 2 and 3, mask 0xC, are both free
    // only if the refused creates kept nothing.
    CHILD_CHECK(free_cpus.mask == 0xC);
    g.release();
    CHILD_CHECK(qz_thread_join(t, nullptr) == ERROR_SUCCESS);
    CHILD_CHECK(qz_thread_get_free_cpus(&free_cpus) == ERROR_SUCCESS && free_cpus.mask == 0xE);

    qz_cpu_set mine;
    qz_cpu_set_init(&mine);
    // CPUs 1 to 3 are free, so a request for 4 fails and takes none. The request for 2 then gets
    // CPUs 1 and 2, mask 0x6, and leaves CPU 3, mask 0x8.
    CHILD_CHECK(qz_thread_allocate(&mine, 4) == ERROR_INSUFFICIENT_RESOURCES);
    CHILD_CHECK(qz_thread_allocate(&mine, 2) == ERROR_SUCCESS && mine.mask == 0x6);
    CHILD_CHECK(qz_thread_get_free_cpus(&free_cpus) == ERROR_SUCCESS && free_cpus.mask == 0x8);
  });
}

TEST(ThreadModels, ExitLogsTheThreadAndABacktrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        demand();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "Exit called in thread 'main_thread': backtrace 0x[0-9a-f]+(/0x[0-9a-f]+)*");
}
