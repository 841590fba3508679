#include "base/qzloop/qzloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/qzloop/qzloop_internal.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait.h"

namespace {

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS); }
  void TearDown() override { qzloop_destroy(loop); }
  qzloop *loop = nullptr;
};

std::vector<int64_t> polled_waits;
bool record_poll(qzloop *, int64_t wait_ms) {
  polled_waits.push_back(wait_ms);
  return false;
}

TEST_F(Loop, WaitIsTimerDistanceInWholeMillisecondsPlusOne) {
  test_clock clock(loop);
  loop->ops.poll = record_poll;
  struct row {
    qz_dur due_in;
    int64_t limit;
    int64_t wait;
  } rows[] = {
      {qz_dur_from_us(400), -1, 1}, {qz_dur_from_ms(5), -1, 6},  {-qz_dur_from_us(500), -1, 1},
      {-qz_dur_from_ms(3), -1, 0},  {qz_dur_from_ms(5), 2, 2},    {qz_dur_from_ms(5), 0, 0},
  };
  for (const row &r : rows) {
    qzloop_timer t{};
    qzloop_timer_create(loop, "t", &t);
    qzloop_timer_schedule_abs(&t, clock.now + r.due_in, [](qzloop_timer *, void *) {}, nullptr);
    polled_waits.clear();
    qzloop_step(loop, r.limit);
    ASSERT_EQ(polled_waits.size(), 1u);
    EXPECT_EQ(polled_waits[0], r.wait) << "due in " << r.due_in << " limit " << r.limit;
    qzloop_timer_destroy(&t);
  }
  polled_waits.clear();
  qzloop_step(loop, -1);
  qzloop_step(loop, 7);
  EXPECT_EQ(polled_waits, (std::vector<int64_t>{-1, 7}));
}

TEST_F(Loop, OverdueTimerFiresInTheSameStep) {
  test_clock clock(loop);
  qzloop_timer t{};
  qzloop_timer_create(loop, "t", &t);
  int fired = 0;
  qzloop_timer_schedule_abs(&t, clock.now - qz_dur_from_ms(3), [](qzloop_timer *, void *a) { ++*static_cast<int *>(a); }, &fired);
  bool did = false;
  qzloop_step_ext(loop, -1, &did);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(did);
  qzloop_timer_destroy(&t);
}

TEST_F(Loop, LoopGetsItsOwnClockBackWhenTheTestClockEnds) {
  { test_clock clock(loop); }
  qz_time before = time_internal_clock();
  qz_time now = qzloop_now(loop);
  EXPECT_GE(now, before);
  EXPECT_LE(now, time_internal_clock());
}

TEST_F(Loop, StepWithoutTimersBlocksUntilDescriptorReady) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  qzloop_waitable w{};
  int calls = 0;
  qzloop_waitable_register(loop, sv[0], 1, QZLOOP_READABLE,
                           [](qzloop_waitable *, int64_t, int, int, void *a) { ++*static_cast<int *>(a); }, &calls, &w);
  bool did = true;
  qzloop_step_ext(loop, 0, &did);
  EXPECT_FALSE(did);
  test_deadline deadline("a ready descriptor never ended the blocked step");
  std::thread writer([&] {
    time_sleep(qz_dur_from_ms(20));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
  });
  qzloop_step_ext(loop, -1, &did);
  writer.join();
  EXPECT_TRUE(did);
  EXPECT_EQ(calls, 1);
  qzloop_waitable_unregister(loop, &w);
  close(sv[0]);
  close(sv[1]);
}

struct readiness_log {
  std::vector<int> seen;
  static void cb(qzloop_waitable *, int64_t, int, int readiness, void *a) {
    static_cast<readiness_log *>(a)->seen.push_back(readiness);
  }
};

TEST_F(Loop, ReadableAndWritableGiveTwoCallbacksReadFirst) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  readiness_log log;
  qzloop_waitable w{};
  qzloop_waitable_register(loop, sv[0], 1, QZLOOP_READABLE | QZLOOP_WRITABLE, readiness_log::cb, &log, &w);
  qzloop_step(loop, 0);
  EXPECT_EQ(log.seen, (std::vector<int>{1, 2}));
  // Level-triggered: still ready at the next poll.
  log.seen.clear();
  qzloop_waitable_modify(loop, &w, QZLOOP_WRITABLE);
  qzloop_step(loop, 0);
  EXPECT_EQ(log.seen, (std::vector<int>{2}));
  qzloop_waitable_unregister(loop, &w);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Loop, HangUpDoesNotWakeWaitableWithoutInterest) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  close(sv[1]);
  readiness_log log;
  qzloop_waitable fresh{}, dropped{};
  int dup_fd = dup(sv[0]);
  qzloop_waitable_register(loop, sv[0], 1, 0, readiness_log::cb, &log, &fresh);
  qzloop_waitable_register(loop, dup_fd, 1, QZLOOP_READABLE, readiness_log::cb, &log, &dropped);
  qzloop_waitable_modify(loop, &dropped, 0);
  bool did = true;
  qzloop_step_ext(loop, 0, &did);
  EXPECT_FALSE(did);
  EXPECT_TRUE(log.seen.empty());
  // With interest, the hang-up reads as readable (the read then sees the end).
  qzloop_waitable_modify(loop, &fresh, QZLOOP_READABLE);
  qzloop_step(loop, 0);
  EXPECT_EQ(log.seen, (std::vector<int>{1}));
  qzloop_waitable_unregister(loop, &fresh);
  qzloop_waitable_unregister(loop, &dropped);
  close(sv[0]);
  close(dup_fd);
}

TEST_F(Loop, DisabledWaitableIsNeverWatched) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  readiness_log log;
  qzloop_waitable w{};
  qzloop_waitable_register(loop, sv[0], 0, QZLOOP_READABLE, readiness_log::cb, &log, &w);
  qzloop_waitable_modify(loop, &w, QZLOOP_READABLE | QZLOOP_WRITABLE);
  bool did = true;
  qzloop_step_ext(loop, 0, &did);
  EXPECT_FALSE(did);
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(w.interest, QZLOOP_READABLE | QZLOOP_WRITABLE);
  EXPECT_EQ(qzloop_waitable_unregister(loop, &w), ERROR_SUCCESS);
  close(sv[0]);
  close(sv[1]);
}

TEST(LoopLifetime, DestroyClosesKernelDescriptor) {
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  int fd = qzloop_get_kqueue_fd(loop);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  qzloop_destroy(loop);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Loop, RunOutstandingCountsBusySteps) {
  int n = -1;
  qzloop_run_outstanding(loop, 10, &n);
  EXPECT_EQ(n, 0);
  struct again {
    qzloop *loop;
    int runs = 0;
    static void cb(void *a) {
      auto *s = static_cast<again *>(a);
      s->runs++;
      qzloop_callback_schedule(s->loop, cb, s);
    }
  } s{loop};
  qzloop_callback_schedule(loop, again::cb, &s);
  qzloop_run_outstanding(loop, 10, &n);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(s.runs, 10);
  // One record stays queued; draining it lets the loop go idle.
}

TEST_F(Loop, DeferredCallbacksUseFixedPoolInOrder) {
  std::vector<int> ran;
  struct rec {
    std::vector<int> *ran;
    int id;
  } recs[QZLOOP_CALLBACK_RECORDS + 1];
  auto cb = [](void *a) {
    auto *r = static_cast<rec *>(a);
    r->ran->push_back(r->id);
  };
  for (int i = 0; i <= QZLOOP_CALLBACK_RECORDS; i++) recs[i] = {&ran, i};
  for (int i = 0; i < QZLOOP_CALLBACK_RECORDS; i++)
    ASSERT_EQ(qzloop_callback_schedule(loop, cb, &recs[i]), ERROR_SUCCESS);
  EXPECT_EQ(qzloop_callback_schedule(loop, cb, &recs[32]), ERROR_OUT_OF_MEMORY);
  qzloop_step(loop, 0);
  ASSERT_EQ(ran.size(), 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(qzloop_callback_schedule(loop, cb, &recs[32]), ERROR_SUCCESS);
  qzloop_step(loop, 0);
  EXPECT_EQ(ran.back(), 32);
}

TEST_F(Loop, CallbackScheduledFromCallbackWaitsForNextPass) {
  struct st {
    qzloop *loop;
    std::vector<int> ran;
  } s{loop, {}};
  qzloop_callback_schedule(
      loop,
      [](void *a) {
        auto *s = static_cast<st *>(a);
        s->ran.push_back(1);
        qzloop_callback_schedule(s->loop, [](void *b) { static_cast<st *>(b)->ran.push_back(2); }, s);
      },
      &s);
  qzloop_step(loop, 0);
  EXPECT_EQ(s.ran, (std::vector<int>{1}));
  qzloop_step(loop, 0);
  EXPECT_EQ(s.ran, (std::vector<int>{1, 2}));
}

TEST_F(Loop, NextWaitWithoutTimers) {
  qz_time when = 123;
  EXPECT_EQ(qzloop_get_next_wait(loop, &when), ERROR_NO_DATA);
  EXPECT_EQ(when, 0);
}

int destructed;
void count_destructor(void *) { destructed++; }

TEST_F(Loop, KeysGrowOnDemandAndRunDestructors) {
  qzloop_key keys[20];
  for (auto &k : keys) ASSERT_EQ(qzloop_key_create(&k, count_destructor), ERROR_SUCCESS);
  int value = 0;
  ASSERT_EQ(qzloop_key_set(loop, &keys[0], &value), ERROR_SUCCESS);
  // A key made after the loop stored values still works on it.
  qzloop_key late{};
  qzloop_key_create(&late, count_destructor);
  void *got = &value;
  ASSERT_EQ(qzloop_key_get(loop, &late, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(qzloop_key_set(loop, &late, &value), ERROR_SUCCESS);
  ASSERT_EQ(qzloop_key_get(loop, &late, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, &value);
  ASSERT_EQ(qzloop_key_set(loop, &keys[19], &value), ERROR_SUCCESS);
  qzloop_key bad{-1, nullptr};
  EXPECT_EQ(qzloop_key_get(loop, &bad, &got), ERROR_INVALID_ARGUMENT);
  bad.slot = 1 << 20;
  EXPECT_EQ(qzloop_key_set(loop, &bad, &value), ERROR_INVALID_ARGUMENT);
  // A deleted key's value gets no destructor call.
  qzloop_key_delete(&keys[19]);
  destructed = 0;
  qzloop_destroy(loop);
  EXPECT_EQ(destructed, 2);
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  for (auto &k : keys) qzloop_key_delete(&k);
  qzloop_key_delete(&late);
}

}  // namespace
