/*
 * Exercises the phone loop through its public functions, with a fresh loop and queue for each
 * test. Messages are posted first and then delivered by stepping the loop by hand, and the
 * listeners write what they receive into shared records that the tests compare. Timer periods are
 * measured against a hand-driven clock, while the tests that end the process run in a child.
 */
#include "phone/common/ploop/ploop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/qzc/os/alloc.h"

namespace {

std::vector<std::string> seen;
// Stands still unless a test advances it, so timer ticks can be counted without real waiting.
qz_time fake_now;
int steps, draws;

qz_time fake_clock(qzloop *) { return fake_now; }

// Writes "tag:id=word1", so listener "a" receiving value 0 under id 7 gives "a:7=0".
void record(qzloop_message *m, void *arg) {
  seen.push_back(std::string(static_cast<const char *>(arg)) + ":" + std::to_string(m->id) + "=" +
                 std::to_string(static_cast<long long>(m->word1)));
}

void record_copy(qzloop_message *m, void *) {
  // The length comes from word 2, as the copied bytes need not end in a terminator.
  seen.emplace_back(reinterpret_cast<const char *>(m->word1), m->word2);
}

// The comma expression counts the call and returns 0, which is not PLOOP_STEP_FINISHED, so the
// loop goes on.
int count_step() { return ++steps, 0; }
int count_draw() { return ++draws, 0; }

class Ploop : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    steps = draws = 0;
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  }
  // Destroying the loop also drops its listeners, so none carries over into the next test.
  void TearDown() override { ploop_destroy(); }
  // Every waiting message is delivered by one wake-up.
  static void deliver() { ploop_next(); }
};

TEST_F(Ploop, MessagesFromAnotherThreadArriveInPostingOrderAfterTheFirstWakeUp) {
  ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, record, (void *)"a");
  ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, record, (void *)"b");
  ploop_message_listen_simple(PMSG_SHUTDOWN, record, (void *)"c");
  std::thread poster([] {
    for (int i = 0; i < 50; i++) ploop_message_post_i(i % 2 ? PMSG_SHUTDOWN : PMSG_EVSIP_CONNECTED, i);
    ploop_message_post_empty(PMSG_HIDE);  // nobody listens
  });
  // Joining first puts all 51 messages in the queue before anything is delivered, which makes the
  // order checkable.
  poster.join();
  EXPECT_TRUE(seen.empty());
  deliver();
  // The 25 even values reach two listeners and the 25 odd ones a single listener: 50 + 25 = 75.
  // The message without a listener adds nothing.
  ASSERT_EQ(seen.size(), 75u);
  EXPECT_EQ(seen[0], "a:7=0");
  EXPECT_EQ(seen[1], "b:7=0");
  EXPECT_EQ(seen[2], "c:38=1");
  EXPECT_EQ(seen[74], "c:38=49");
}

TEST_F(Ploop, PostingFormsFillTheWords) {
  qzloop_message got[4];
  int n = 0;
  auto keep = [](qzloop_message *m, void *arg) {
    auto *state = static_cast<std::pair<qzloop_message *, int *> *>(arg);
    state->first[(*state->second)++] = *m;
  };
  // The callback is a plain function pointer and cannot capture, so the array and its counter
  // travel through the argument.
  std::pair<qzloop_message *, int *> state{got, &n};
  ploop_message_listen_simple(PMSG_URL_RECEIVED, keep, &state);
  int x = 0;
  ploop_message_post_ii(PMSG_URL_RECEIVED, -2, &x);
  ploop_message_post_p(PMSG_URL_RECEIVED, &x);
  qzloop_message m = {PMSG_URL_RECEIVED, 1, 2, 3, nullptr};
  ploop_message_post_m(&m);
  deliver();
  ASSERT_EQ(n, 3);
  EXPECT_EQ(static_cast<int64_t>(got[0].word1), -2);
  EXPECT_EQ(got[0].word2, reinterpret_cast<uintptr_t>(&x));
  EXPECT_EQ(got[1].word1, reinterpret_cast<uintptr_t>(&x));
  EXPECT_EQ(got[1].word2, 0u);
  EXPECT_EQ(got[2].word3, 3u);
}

TEST_F(Ploop, CopiedPayloadReachesEveryListenerAndIsFreedAfterwards) {
  ploop_message_listen_simple(PMSG_URL_RECEIVED, record_copy, nullptr);
  ploop_message_listen_simple(PMSG_URL_RECEIVED, record_copy, nullptr);
  char text[] = "https://x/y";
  // Leaves out the terminating null, so 11 bytes are copied.
  ploop_message_post_p_copied(PMSG_URL_RECEIVED, text, sizeof text - 1);
  text[0] = 'X';  // the copy was taken at posting
  // With no listener the copy is freed too (the leak checker would see it).
  ploop_message_post_p_copied(PMSG_PCOMMS_FRAME, text, sizeof text);
  ploop_message_post_p_copied(PMSG_PCOMMS_FRAME, nullptr, 0);
  deliver();
  EXPECT_EQ(seen, (std::vector<std::string>{"https://x/y", "https://x/y"}));
}

TEST_F(Ploop, OneShotListenerRunsForTheFirstMessageOnly) {
  ASSERT_EQ(ploop_message_listen_oneshot(PMSG_MODEL_CREATED, record, (void *)"once"), ERROR_SUCCESS);
  ploop_message_post_i(PMSG_MODEL_CREATED, 1);
  // Both messages wait for the same delivery, so this checks that the listener is gone before the
  // second is handed out, not merely by the next wake-up.
  ploop_message_post_i(PMSG_MODEL_CREATED, 2);
  deliver();
  ploop_message_post_i(PMSG_MODEL_CREATED, 3);
  deliver();
  EXPECT_EQ(seen, (std::vector<std::string>{"once:11=1"}));
}

TEST_F(Ploop, WindowShowingSwitchesTheStepPeriod) {
  // The clock is replaced before ploop_init, so the timer's first due time is already in fake
  // time.
  qzloop_set_time_function(ploop_get(), fake_clock);
  fake_now = 0;
  ploop_message_post_i(PMSG_WINDOW_SHOWING_STATE, 0);  // as start-up does
  ASSERT_EQ(ploop_init(count_step, count_draw), ERROR_SUCCESS);
  auto steps_in = [](int ms) {
    int before = steps;
    for (int i = 0; i < ms; i++) {
      fake_now += qz_dur_from_ms(1);
      ploop_next();
    }
    return steps - before;
  };
  // 1000 ms at 100 ms a step is 10 steps, and below 160 ms at 16 ms is also 10. The tolerance of
  // one allows for where in a period the switch falls.
  EXPECT_NEAR(steps_in(1000), 10, 1);
  ploop_message_post_i(PMSG_WINDOW_SHOWING_STATE, 1);
  EXPECT_NEAR(steps_in(160), 10, 1);
  ploop_message_post_i(PMSG_WINDOW_SHOWING_STATE, 0);
  EXPECT_NEAR(steps_in(1000), 10, 1);
  EXPECT_EQ(draws, steps);
}

TEST_F(Ploop, FinishedStepEndsTheProcessWithCodeZeroBeforeDrawing) {
  // Runs in a child process whose error output must be empty, so a draw after the finishing step
  // would fail the pattern. Exit code 3 would mean that the loop ran out its five seconds without
  // ending.
  EXPECT_EXIT(
      {
        ploop_init([] { return PLOOP_STEP_FINISHED; },
                   [] {
                     fputs("drawn\n", stderr);
                     return 0;
                   });
        ploop_until(time_internal_clock() + qz_dur_from_secs(5));
        exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Ploop, UntilStepsPastTheDeadline) {
  qz_time deadline = time_internal_clock() + qz_dur_from_ms(20);
  ploop_until(deadline);
  EXPECT_GE(time_internal_clock(), deadline + qz_dur_from_ms(1));
}

TEST_F(Ploop, RefusedPostIsAnAssertion) {
  EXPECT_DEATH(
      {
        for (int i = 0; i <= 100; i++) ploop_message_post_empty(PMSG_HIDE);
      },
      "qzloop_message_post: ");
}

}  // namespace
