#include "base/qzloop/qzloop_sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS); }
  void TearDown() override { qzloop_destroy(loop); }
  bool step() {
    bool did = false;
    qzloop_step_ext(loop, 0, &did);
    return did;
  }
  qzloop *loop = nullptr;
};

void count(qzloop_sync_event_waitable *, void *arg) { ++*static_cast<int *>(arg); }

TEST_F(Sync, LevelTriggeredUntilResetAndPipeEmptiedAfter) {
  int n = 0;
  qzloop_sync_event_waitable e{};
  ASSERT_EQ(qzloop_sync_event_register(loop, count, &n, &e), ERROR_SUCCESS);
  EXPECT_FALSE(step());
  qzloop_sync_event_signal(&e);
  qzloop_sync_event_signal(&e);
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());
  EXPECT_EQ(n, 2);
  qzloop_sync_event_reset(&e);
  // Nothing pending: the wake-up pipe is empty and the poll stays idle.
  EXPECT_FALSE(step());
  EXPECT_EQ(n, 2);
  qzloop_sync_event_unregister(loop, &e);
}

TEST_F(Sync, DisabledEventWaitsForEnable) {
  int n = 0;
  qzloop_sync_event_waitable e{};
  qzloop_sync_event_register(loop, count, &n, &e);
  qzloop_sync_event_disable(&e);
  qzloop_sync_event_signal(&e);
  EXPECT_FALSE(step());
  qzloop_sync_event_enable(&e);
  EXPECT_TRUE(step());
  EXPECT_EQ(n, 1);
  qzloop_sync_event_unregister(loop, &e);
  EXPECT_FALSE(step());
  EXPECT_EQ(n, 1);
}

TEST_F(Sync, ManyPendingEventsAreAllServed) {
  constexpr int N = 150;
  std::vector<int> counts(N);
  std::vector<qzloop_sync_event_waitable> events(N);
  for (int i = 0; i < N; i++) {
    qzloop_sync_event_register(loop, count, &counts[i], &events[i]);
    qzloop_sync_event_signal(&events[i]);
  }
  // 64 per pass: three passes reach every event at least once.
  for (int i = 0; i < 3; i++) step();
  for (int i = 0; i < N; i++) EXPECT_GE(counts[i], 1) << i;
  for (auto &e : events) qzloop_sync_event_unregister(loop, &e);
}

TEST_F(Sync, SignalFromAnotherThreadWakesBlockedStep) {
  int n = 0;
  qzloop_sync_event_waitable e{};
  qzloop_sync_event_register(loop, [](qzloop_sync_event_waitable *ev, void *a) {
    ++*static_cast<int *>(a);
    qzloop_sync_event_reset(ev);
  }, &n, &e);
  test_deadline deadline("the signal from another thread never woke the step");
  std::thread t([&] { qzloop_sync_event_signal(&e); });
  qzloop_step(loop, -1);
  t.join();
  EXPECT_EQ(n, 1);
  qzloop_sync_event_unregister(loop, &e);
}

TEST_F(Sync, GuardCallsStoredCallable) {
  int n = 0;
  {
    qz::base::qzloop::sync_event_guard g(loop, [&] { n++; });
    g.signal();
    step();
    step();
    g.reset();
    step();
  }
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(step());
}

}  // namespace

namespace {

// A per-loop object holding a sync event, torn down by the loop after the
// loop's own sync-event queue (its key slot comes later).
qzloop_key holder_key;
void holder_destroy(void *value) {
  auto *e = static_cast<qzloop_sync_event_waitable *>(value);
  EXPECT_EQ(qzloop_sync_event_unregister(e->loop, e), ERROR_SUCCESS);
  // Signalling after the loop's wake-up pipe is gone touches no descriptor.
  EXPECT_EQ(qzloop_sync_event_signal(e), ERROR_NOT_INITIALISED);
  delete e;
}

TEST(SyncLifetime, EventsMayOutliveTheLoopsQueueDuringDestroy) {
  qzloop *loop = nullptr;
  ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
  qzloop_sync_event_waitable first{};
  qzloop_sync_event_register(loop, [](qzloop_sync_event_waitable *, void *) {}, nullptr, &first);
  qzloop_sync_event_unregister(loop, &first);
  qzloop_key_create(&holder_key, holder_destroy);
  auto *e = new qzloop_sync_event_waitable{};
  ASSERT_EQ(qzloop_sync_event_register(loop, [](qzloop_sync_event_waitable *, void *) {}, nullptr, e), ERROR_SUCCESS);
  qzloop_sync_event_signal(e);
  qzloop_key_set(loop, &holder_key, e);
  qzloop_destroy(loop);
  qzloop_key_delete(&holder_key);
}

}  // namespace
