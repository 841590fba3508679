// The watchdog's judgement on simulated time: each pass advances the clock
// by the sleep it asks for, so minutes of stalls take no real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_thread.h"
#include "phone/common/watchdog/watchdog.h"
#include "phone/common/watchdog/watchdog_internal.h"
#include "tests/support/log_capture.h"

namespace {

qz_time sim_now;
// Added to the elapsed clock alone, which imitates a suspend that the internal clock did not see.
int64_t sim_elapsed_extra_us;

qz_time now() { return sim_now; }
int64_t elapsed_us() { return qz_dur_to_us(sim_now) + sim_elapsed_extra_us; }
void sleep(qz_dur d) { sim_now += d; }
const watchdog_clock sim_clock = {now, elapsed_us, sleep};

class Watchdog : public ::testing::Test {
 protected:
  // Also called by tests between table rows, so it must restore everything a row may have changed.
  void SetUp() override {
    sim_now = qz_dur_from_secs(1000);
    sim_elapsed_extra_us = 0;
    watchdog_set_clock(&sim_clock);
    watchdog_reset_state(false);
    log.take();  // each table row judges only its own lines
  }
  // The clock is global, so it is handed back for whatever runs next in the process.
  void TearDown() override { watchdog_set_clock(nullptr); }

  bool logged(const std::string &text) { return log.has(text); }
  log_capture log{DEBUG_LEVEL_DEBUG};

  // Simulated seconds since SetUp; time values count nanoseconds.
  static double secs() { return static_cast<double>(sim_now - qz_dur_from_secs(1000)) / 1e9; }
  // Passes without a poke until `until` seconds from the start; true when
  // the allowance ran out.
  static bool stall_until(double until) {
    // Time moves only in whole passes, so the stall may end up to one sleep after `until`.
    while (secs() < until) {
      watchdog_thread_pass();
      if (watchdog_miss_count() >= watchdog_allowed_misses()) return true;
    }
    return false;
  }
};

TEST_F(Watchdog, HangIsDeclaredOnlyAfterItsAllowance) {
  // The first pass, at 2.5 s, takes the initial poke; misses then fall at 5 s and every 0.5 s
  // after. The 120th comes at 5 + 119 * 0.5 = 64.5 s and, with the start-up allowance, the 357th
  // at 5 + 356 * 0.5 = 183 s, so the stalls lie on either side of these.
  struct Case {
    bool startup;
    double stall_secs;
    bool triggers;
  } cases[] = {
      {false, 60, false}, {false, 65, true}, {true, 170, false}, {true, 185, true},
  };
  for (const Case &c : cases) {
    SetUp();
    if (c.startup) watchdog_set_timeout(qz_dur_from_secs(180));
    EXPECT_EQ(stall_until(c.stall_secs), c.triggers) << c.startup << " " << c.stall_secs;
    EXPECT_EQ(logged("WATCHDOG triggered!!! (error_count="), c.triggers) << c.stall_secs;
  }
}

TEST_F(Watchdog, DefaultHangFallsBetween62And64AndAHalfSecondsAfterTheLastPoke) {
  // Poked at 2.5 s, the loop is seen at 5 s, first missed at 7.5 s and declared hung at 67 s, 64.5
  // s after the poke. The other two offsets both poke at 5 s, after one miss; the short sleep sees
  // that at 5.5 s and the hang follows at 67.5 s, 62.5 s after.
  for (double poke_at : {0.0, 1.0, 2.4}) {
    SetUp();
    watchdog_thread_pass();  // the first period, with the initial poke
    while (secs() < 2.5 + poke_at) watchdog_thread_pass();
    watchdog_poke();
    double last_poke = secs();
    ASSERT_TRUE(stall_until(200));
    EXPECT_GE(secs() - last_poke, 62.0) << poke_at;
    EXPECT_LE(secs() - last_poke, 64.5) << poke_at;
  }
}

TEST_F(Watchdog, StartupAllowanceAndItsReset) {
  watchdog_set_timeout(qz_dur_from_secs(180));
  EXPECT_EQ(watchdog_allowed_misses(), 357);
  // Needed before the next set, which asserts that the default is in force.
  watchdog_reset_timeout();
  EXPECT_EQ(watchdog_allowed_misses(), WATCHDOG_DEFAULT_MAX_ERROR_COUNT);
  watchdog_set_timeout(qz_dur_from_ms(2000));
  EXPECT_EQ(watchdog_allowed_misses(), 1);
}

TEST_F(Watchdog, SlowLoopInsideItsAllowanceIsNeverFatal) {
  watchdog_reset_state(true);
  // A poke every 50 s leaves at most 95 misses between pokes, under the 120 that would abort. The
  // last poke has not been judged when the loop ends, so the miss count checked below is still
  // that of a stall.
  for (int round = 0; round < 20; round++) {
    while (secs() < 50.0 * (round + 1)) watchdog_thread_pass();
    watchdog_poke();
  }
  EXPECT_LT(watchdog_miss_count(), watchdog_allowed_misses());
  EXPECT_TRUE(logged("WATCHDOG late (error_count="));
  EXPECT_FALSE(logged("WATCHDOG triggered"));
}

TEST_F(Watchdog, HungLoopAbortsWhenFatal) {
  // The statement runs in a child process, so the abort and the changed state do not reach this
  // one.
  EXPECT_DEATH(
      {
        watchdog_reset_state(true);
        stall_until(100);
      },
      "Assert failed: 0: WATCHDOG triggered!!! \\(error_count=120\\)");
}

TEST_F(Watchdog, NestedTimeoutIsAnAssertion) {
  EXPECT_DEATH(
      {
        watchdog_set_timeout(qz_dur_from_secs(180));
        watchdog_set_timeout(qz_dur_from_secs(180));
      },
      "Nested watchdog_set_timeout not supported!");
}

TEST_F(Watchdog, DisablesWithDeadlinesExtendOrAddSlots) {
  watchdog_disable_until("a", sim_now + qz_dur_from_secs(10));
  watchdog_disable_until("a", sim_now + qz_dur_from_secs(100));  // same reason: later deadline
  watchdog_disable_until("b", sim_now + qz_dur_from_secs(20));
  watchdog_disable_until("past", sim_now - 1);
  watchdog_thread_pass();
  watchdog_thread_pass();
  // Two passes bring the time to 5 s, leaving 95 s of the extended 100 and 15 s of 20. "past" took
  // no slot.
  EXPECT_TRUE(logged("WATCHDOG late whilst disabled: a (95s), b (15s)")) << log.lines.back();
  EXPECT_FALSE(stall_until(90));  // 90 s without a poke, all of it disabled
  EXPECT_EQ(watchdog_miss_count(), 0);
  // The pass at 100 s expires "a" and gets the release's poke, so misses start at 102.5 s and the
  // 120th falls at 162 s.
  EXPECT_TRUE(stall_until(200));  // the deadline passed while stalled: misses count again
  EXPECT_TRUE(logged("WATCHDOG triggered before disable timeout"));
}

TEST_F(Watchdog, ReleasingTheLastDisableCountsAsAPoke) {
  int a = watchdog_disable("Closing GUI");
  int b = watchdog_disable("error dialog");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  watchdog_thread_pass();
  // The first pass takes the initial poke; this one finds none, which is what the message on
  // re-enabling reports.
  watchdog_thread_pass();
  watchdog_enable(b);
  watchdog_enable(a);
  EXPECT_TRUE(logged("WATCHDOG late whilst disabled: Closing GUI, error dialog"));
  // Sees the poke added by the last release, so the first miss waits for the pass after it.
  watchdog_thread_pass();
  EXPECT_EQ(watchdog_miss_count(), 0);
  EXPECT_TRUE(logged("WATCHDOG re-enabled after triggering"));
  watchdog_thread_pass();
  EXPECT_EQ(watchdog_miss_count(), 1);
}

TEST_F(Watchdog, FullSlotTableStillDisables) {
  for (int i = 0; i < WATCHDOG_REASONS; i++) EXPECT_EQ(watchdog_disable("x"), i);
  EXPECT_EQ(watchdog_disable("one more"), WATCHDOG_REASONS);
  // Frees the named slots but leaves the count at one, held by the call that found the table full.
  for (int i = 0; i < WATCHDOG_REASONS; i++) watchdog_enable(i);
  EXPECT_FALSE(stall_until(100));  // still disabled by the slotless one
  watchdog_enable(WATCHDOG_REASONS);
  EXPECT_TRUE(stall_until(200));
}

TEST_F(Watchdog, StoppedMachineHoldsTheWatchdogOff) {
  watchdog_thread_pass();
  // The next pass measures 72.5 s since the previous wake-up, over the 61 s limit, and holds the
  // watchdog off until 122.5 s. Without that hold the stall would be declared at 64.5 s.
  sim_elapsed_extra_us = 70 * 1000000LL;  // suspended for 70 s
  EXPECT_FALSE(stall_until(110));
  EXPECT_TRUE(logged("Watchdog thread not run for "));
  EXPECT_TRUE(logged("Possible space-time eddy"));
}

TEST_F(Watchdog, MisuseIsAnAssertion) {
  // In turn: a slot nobody holds, an index out of range, and a slotless release that would take
  // the count below zero.
  EXPECT_DEATH(watchdog_enable(3), "disable_state\\[idx\\].in_use");
  EXPECT_DEATH(watchdog_enable(17), "idx=17");
  EXPECT_DEATH(watchdog_enable(WATCHDOG_REASONS), "disabled_count >= 0");
}

TEST_F(Watchdog, MissedWakeUpLogsTheStackOfTheWatchedThread) {
  qz_thread_init_params params{QZ_THREAD_TYPE_DEMAND, false, -1, nullptr, "main_thread"};
  ASSERT_EQ(qz_thread_init_ext(&params), ERROR_SUCCESS);
  watchdog_watch_thread(qz_thread_self());
  // The watchdog's passes run on a thread of their own while this one waits.
  qz_thread thread;
  ASSERT_EQ(qz_thread_create(
                &thread,
                [](void *) -> void * {
                  watchdog_thread_pass();  // takes the initial poke
                  watchdog_thread_pass();
                  return nullptr;
                },
                nullptr, "Watchdog", -1),
            ERROR_SUCCESS);
  ASSERT_EQ(qz_thread_join(thread, nullptr), ERROR_SUCCESS);
  std::vector<std::string> woofs;
  for (const std::string &line : log.take())
    if (line.rfind("**WOOF**  ", 0) == 0) woofs.push_back(line.substr(10));
  // Only the second pass misses, hence one line.
  ASSERT_EQ(woofs.size(), 1u);
  EXPECT_THAT(woofs[0], ::testing::MatchesRegex("0x[0-9a-f]+(/0x[0-9a-f]+)*"));
}

}  // namespace
