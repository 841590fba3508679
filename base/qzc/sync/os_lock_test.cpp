/*
 * Checks the locks, conditions and barrier by comparing what one thread holds with what a second
 * thread gets back. The helper runs a single call on a new thread and hands its result to the test
 * thread, so ownership can be probed in a fixed order without sleeps. Timed cases build absolute
 * deadlines from the internal clock. The racing tests count in shared variables and judge the
 * totals after joining.
 */
#include "base/qzc/sync/os_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs fn on another thread and waits for it.
template <typename F>
auto on_other_thread(F fn) {
  // The worker writes this variable and join orders that write before the return, so it needs no
  // lock. The braces require a result type that can be value-initialised.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

os_lock static_lock;  // zero-filled, never initialised

TEST(OsLock, ZeroFilledLockWorksWithoutInit) {
  EXPECT_EQ(os_lock_obtain(&static_lock), ERROR_SUCCESS);
  EXPECT_EQ(on_other_thread([] { return os_lock_try(&static_lock); }), ERROR_TRY_AGAIN);
  EXPECT_EQ(os_lock_release(&static_lock), ERROR_SUCCESS);
  EXPECT_EQ(on_other_thread([] { return os_lock_try(&static_lock); }), ERROR_SUCCESS);
}

// Every round starts from a fresh zero-filled lock, because only the first obtain can race to
// create the mutex. The counter is a plain long: if two threads ever held different mutexes,
// increments could be lost and the total could fall below 8 * 500 = 4000.
TEST(OsLock, RacingFirstUseMakesOneLock) {
  for (int round = 0; round < 20; round++) {
    os_lock lock{};
    long counter = 0;
    // Holds the threads back until all eight exist, so that their first obtains fall close
    // together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 500; i++) {
          os_lock_obtain(&lock);
          counter++;
          os_lock_release(&lock);
        }
      });
    go = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8 * 500);
    os_lock_deinit(&lock);
  }
}

TEST(OsLock, TimedObtain) {
  os_lock lock{};
  qz_time past = time_internal_clock() - qz_dur_from_secs(1);
  // The test thread keeps the lock from here until the release after the loop, which is what makes
  // each case below time out.
  EXPECT_EQ(os_lock_obtain_timeout(&lock, past), ERROR_SUCCESS);  // free: taken at once
  struct {
    const char *name;
    qz_dur from_now;
  } cases[] = {{"past", -qz_dur_from_secs(1)}, {"now", 0}, {"20ms", qz_dur_from_ms(20)}};
  for (const auto &c : cases) {
    qz_time deadline = time_internal_clock() + c.from_now;
    EXPECT_EQ(on_other_thread([&] { return os_lock_obtain_timeout(&lock, deadline); }), ERROR_TIMEOUT)
        << c.name;
  }
  os_lock_release(&lock);
  // Five seconds is only an upper bound, as the lock is free by now. The worker releases what it
  // took, so the lock is unlocked when it is torn down.
  qz_time later = time_internal_clock() + qz_dur_from_secs(5);
  EXPECT_EQ(on_other_thread([&] {
              error_code rc = os_lock_obtain_timeout(&lock, later);
              if (rc == ERROR_SUCCESS) os_lock_release(&lock);
              return rc;
            }),
            ERROR_SUCCESS);
  os_lock_deinit(&lock);
}

// Obtaining creates the platform lock on first use, but releasing does not: it asserts. Each lock
// is built inside the death statement, which runs in a child process.
TEST(OsLock, ReleasingNeverInitialisedLockAborts) {
  EXPECT_DEATH(
      {
        os_lock lock{};
        os_lock_release(&lock);
      },
      "event_error: Assert failed: lock->init_done: ");
  EXPECT_DEATH(
      {
        os_recursive_lock lock{};
        os_recursive_lock_release(&lock);
      },
      "event_error: Assert failed: lock->init_done: ");
}

// The three ways of taking the lock add to one depth, so it takes three releases before another
// thread can get in.
TEST(OsRecursiveLock, OwnerMayTakeAgain) {
  os_recursive_lock lock{};
  EXPECT_EQ(os_recursive_lock_obtain(&lock), ERROR_SUCCESS);
  EXPECT_EQ(os_recursive_lock_try(&lock), ERROR_SUCCESS);
  EXPECT_EQ(os_recursive_lock_obtain_no_debug(&lock), ERROR_SUCCESS);
  // A successful probe releases at once, so the final deinit finds the lock free.
  auto other_try = [&] {
    return on_other_thread([&] {
      error_code rc = os_recursive_lock_try(&lock);
      if (rc == ERROR_SUCCESS) os_recursive_lock_release(&lock);
      return rc;
    });
  };
  for (int held = 3; held > 0; held--) {
    EXPECT_EQ(other_try(), ERROR_TRY_AGAIN) << held;
    os_recursive_lock_release(&lock);
  }
  EXPECT_EQ(other_try(), ERROR_SUCCESS);
  EXPECT_EQ(os_recursive_lock_deinit(&lock), ERROR_SUCCESS);
}

class OsCond : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(os_cond_init(&cond), ERROR_SUCCESS); }
  void TearDown() override { os_cond_destroy(&cond); }
  os_cond cond;
};

TEST_F(OsCond, OwnerChecks) {
  EXPECT_EQ(os_cond_release(&cond), ERROR_SYNC);  // nobody holds it
  EXPECT_EQ(os_cond_wait(&cond), ERROR_SYNC);
  EXPECT_EQ(os_cond_obtain(&cond), ERROR_SUCCESS);
  EXPECT_EQ(on_other_thread([&] { return os_cond_release(&cond); }), ERROR_SYNC);
  EXPECT_EQ(on_other_thread([&] { return os_cond_try(&cond); }), ERROR_TRY_AGAIN);
  // A refused destroy must leave the condition usable: the next lines release and retake the same
  // mutex.
  EXPECT_EQ(os_cond_destroy(&cond), ERROR_SYNC);  // mutex busy
  EXPECT_EQ(os_cond_release(&cond), ERROR_SUCCESS);
  EXPECT_EQ(os_cond_try(&cond), ERROR_SUCCESS);
  EXPECT_EQ(os_cond_release(&cond), ERROR_SUCCESS);
}

// A wait that times out returns with the mutex held again, so the second wait and the release are
// still made by the owner. The last call shows that a missing owner is reported as ERROR_SYNC even
// when the deadline has passed.
TEST_F(OsCond, TimedWaitExpires) {
  os_cond_obtain(&cond);
  EXPECT_EQ(os_cond_wait_timeout(&cond, time_internal_clock() - qz_dur_from_secs(1)), ERROR_TIMEOUT);
  qz_time deadline = time_internal_clock() + qz_dur_from_ms(20);
  EXPECT_EQ(os_cond_wait_timeout(&cond, deadline), ERROR_TIMEOUT);
  EXPECT_GE(time_internal_clock(), deadline);
  os_cond_release(&cond);
  EXPECT_EQ(os_cond_wait_timeout(&cond, deadline), ERROR_SYNC);
}

TEST_F(OsCond, SignalWakesWaiter) {
  bool ready = false;
  std::thread waiter([&] {
    // The flag is read and written under the condition's mutex. Testing it in a loop covers a
    // signal sent before the waiter arrives as well as spurious wake-ups.
    os_cond_obtain(&cond);
    while (!ready) ASSERT_EQ(os_cond_wait_timeout(&cond, time_internal_clock() + qz_dur_from_secs(60)), ERROR_SUCCESS);
    os_cond_release(&cond);
  });
  os_cond_obtain(&cond);
  ready = true;
  os_cond_signal(&cond);
  os_cond_release(&cond);
  waiter.join();
}

TEST(OsBarrier, ReleasesAllAndIsReusedAtOnce) {
  constexpr int threads = 3, cycles = 500;
  os_barrier barrier;
  ASSERT_EQ(os_barrier_init(&barrier, threads), ERROR_SUCCESS);
  // One counter per cycle, since a fast thread may already have counted itself into the next cycle
  // while a slow one is still checking this one.
  std::atomic<int> arrived[cycles] = {};
  std::atomic<int> early{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int c = 0; c < cycles; c++) {
        arrived[c]++;
        os_barrier_wait(&barrier);
        // Each thread counts itself before waiting, so anything but 3 here means the barrier let
        // someone through early.
        if (arrived[c].load() != threads) early++;
      }
    });
  for (auto &t : pool) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(os_barrier_destroy(&barrier), ERROR_SUCCESS);

  os_barrier single;
  os_barrier_init(&single, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(os_barrier_wait(&single), ERROR_SUCCESS);
  os_barrier_destroy(&single);
}

}  // namespace
