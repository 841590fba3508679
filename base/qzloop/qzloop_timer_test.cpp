#include "base/qzloop/qzloop_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_clock.h"

namespace {

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzloop_create(&loop), ERROR_SUCCESS);
    clock = new test_clock(loop);
  }
  void TearDown() override {
    delete clock;
    qzloop_destroy(loop);
  }
  qzloop *loop = nullptr;
  test_clock *clock = nullptr;
  std::vector<std::string> fired;
};

struct named {
  Timers *fixture;
  std::vector<std::string> *log;
  const char *name;
  qzloop_timer timer;
};

void log_fire(qzloop_timer *, void *arg) {
  auto *n = static_cast<named *>(arg);
  n->log->push_back(n->name);
}

TEST_F(Timers, EqualDeadlinesFireInInsertionOrderAndLateArrivalsWait) {
  named a{this, &fired, "a", {}}, b{this, &fired, "b", {}}, c{this, &fired, "c", {}};
  for (named *n : {&a, &b, &c}) qzloop_timer_create(loop, n->name, &n->timer);
  qz_time at = clock->now + qz_dur_from_ms(10);
  qzloop_timer_schedule_abs(&b.timer, at + 1, log_fire, &b);
  qzloop_timer_schedule_abs(&a.timer, at, log_fire, &a);
  qzloop_timer_schedule_abs(&c.timer, at, [](qzloop_timer *t, void *arg) {
    log_fire(t, arg);
    // A timer scheduled for the firing instant from a callback waits a step.
    auto *n = static_cast<named *>(arg);
    static named d{nullptr, nullptr, "d", {}};
    d.log = n->log;
    d.timer = qzloop_timer{};
    qzloop_timer_create(t->loop, "d", &d.timer);
    qzloop_timer_schedule_abs(&d.timer, t->expiry, [](qzloop_timer *dt, void *darg) {
      log_fire(dt, darg);
      qzloop_timer_destroy(dt);
    }, &d);
  }, &c);
  clock->advance(qz_dur_from_ms(20));
  qzloop_step(loop, 0);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "c", "b"}));
  qzloop_step(loop, 0);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "c", "b", "d"}));
  for (named *n : {&a, &b, &c}) qzloop_timer_destroy(&n->timer);
}

struct counter {
  test_clock *clock;
  qz_dur stall = 0;
  std::vector<qz_time> at;
  int rearm_zero = 0;
};

void count_fire(qzloop_timer *t, void *arg) {
  auto *c = static_cast<counter *>(arg);
  c->at.push_back(c->clock->now);
  if (c->stall) {
    c->clock->advance(c->stall);
    c->stall = 0;
  }
  if (c->rearm_zero) qzloop_timer_schedule_rel(t, 0, count_fire, arg);
}

TEST_F(Timers, PeriodicCatchUpFiresOverdueOnceThenKeepsPeriod) {
  counter c{clock};
  qzloop_timer t{};
  qzloop_timer_create(loop, "p", &t);
  qz_time start = clock->now;
  qz_dur p = qz_dur_from_ms(100);
  qzloop_timer_schedule_interval(&t, p, count_fire, &c);
  clock->advance(p);
  c.stall = qz_dur_from_ms(350);
  qzloop_step(loop, 0);  // fires at 100, the callback takes 350 ms
  qzloop_step(loop, 0);  // overdue firing at 450 (expiry 200)
  qzloop_step(loop, 0);  // moved to 450 at the last firing: fires once more
  qzloop_step(loop, 0);  // nothing due
  clock->advance(p);
  qzloop_step(loop, 0);
  clock->advance(p);
  qzloop_step(loop, 0);
  EXPECT_EQ(c.at, (std::vector<qz_time>{start + p, start + 4 * p + p / 2, start + 4 * p + p / 2,
                                         start + 5 * p + p / 2, start + 6 * p + p / 2}));
  qzloop_timer_destroy(&t);
}

TEST_F(Timers, ZeroDelayRescheduleFiresOncePerStep) {
  counter c{clock};
  c.rearm_zero = 1;
  qzloop_timer t{};
  qzloop_timer_create(loop, "z", &t);
  qzloop_timer_schedule_rel(&t, 0, count_fire, &c);
  for (int i = 0; i < 3; i++) qzloop_step(loop, 0);
  EXPECT_EQ(c.at.size(), 3u);
  qzloop_timer_destroy(&t);
}

TEST_F(Timers, CancelOrOneShotFromOwnCallback) {
  struct row {
    const char *what;
    void (*inside)(qzloop_timer *t, void *arg);
    size_t expected;
  } rows[] = {
      {"cancel", [](qzloop_timer *t, void *a) { ++*static_cast<size_t *>(a); qzloop_timer_cancel(t); }, 1},
      {"one-shot", [](qzloop_timer *t, void *a) {
         if (++*static_cast<size_t *>(a) == 1) qzloop_timer_schedule_rel(t, qz_dur_from_ms(10), t->callback, a);
       }, 2},
      {"keep", [](qzloop_timer *, void *a) { ++*static_cast<size_t *>(a); }, 5},
  };
  for (const row &r : rows) {
    size_t n = 0;
    qzloop_timer t{};
    qzloop_timer_create(loop, r.what, &t);
    qzloop_timer_schedule_interval(&t, qz_dur_from_ms(10), r.inside, &n);
    for (int i = 0; i < 5; i++) {
      clock->advance(qz_dur_from_ms(10));
      qzloop_step(loop, 0);
    }
    EXPECT_EQ(n, r.expected) << r.what;
    qzloop_timer_destroy(&t);
  }
}

TEST_F(Timers, DestroyInsideCallbackThenRecreate) {
  qzloop_timer t{};
  qzloop_timer_create(loop, "once", &t);
  int runs = 0;
  qzloop_timer_schedule_interval(&t, qz_dur_from_ms(1), [](qzloop_timer *self, void *a) {
    ++*static_cast<int *>(a);
    qzloop_timer_destroy(self);
  }, &runs);
  clock->advance(qz_dur_from_ms(5));
  qzloop_step(loop, 0);
  EXPECT_EQ(t.magic, 0u);
  EXPECT_FALSE(qzloop_timer_is_scheduled(&t));
  ASSERT_EQ(qzloop_timer_create(loop, "again", &t), ERROR_SUCCESS);
  qzloop_timer_schedule_rel(&t, 0, [](qzloop_timer *, void *a) { ++*static_cast<int *>(a); }, &runs);
  qzloop_step(loop, 0);
  EXPECT_EQ(runs, 2);
  qzloop_timer_destroy(&t);
}

TEST_F(Timers, NextWaitChangedOnlyWhenHeadChanges) {
  int changes = 0;
  qzloop_set_next_wait_changed_callback(loop, [](void *a) { ++*static_cast<int *>(a); }, &changes);
  qzloop_timer early{}, late{};
  qzloop_timer_create(loop, "early", &early);
  qzloop_timer_create(loop, "late", &late);
  auto nop = [](qzloop_timer *, void *) {};
  qzloop_timer_schedule_rel(&late, qz_dur_from_ms(50), nop, nullptr);
  qzloop_timer_schedule_rel(&early, qz_dur_from_ms(10), nop, nullptr);
  EXPECT_EQ(changes, 2);
  qz_time when = 0;
  ASSERT_EQ(qzloop_get_next_wait(loop, &when), ERROR_SUCCESS);
  EXPECT_EQ(when, clock->now + qz_dur_from_ms(10));
  qzloop_timer_cancel(&late);
  EXPECT_EQ(changes, 2);
  qzloop_timer_cancel(&early);
  EXPECT_EQ(changes, 3);
  qzloop_timer_destroy(&early);
  qzloop_timer_destroy(&late);
}

TEST_F(Timers, ShuffledSchedulesAndCancelsFireByExpiryThenSchedulingOrder) {
  // Few distinct expiries, so ties are common; every timer is scheduled in
  // shuffled order, some twice, some cancelled, and the steps come in between.
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    constexpr int n = 400;
    std::vector<qzloop_timer> timers(n);
    std::vector<int> fired_ids;
    struct want_entry {
      qz_time expiry;
      uint64_t order;
      int id;
    };
    std::vector<want_entry> live(n, want_entry{-1, 0, 0});
    uint64_t order = 0;
    for (auto &t : timers) qzloop_timer_create(loop, "shuffled", &t);
    auto fire = [](qzloop_timer *t, void *arg) {
      auto *self = static_cast<std::pair<std::vector<int> *, qzloop_timer *> *>(arg);
      self->first->push_back(static_cast<int>(t - self->second));
    };
    std::pair<std::vector<int> *, qzloop_timer *> ctx{&fired_ids, timers.data()};
    const qz_time base = qzloop_now(loop);
    for (int round = 0; round < 3 * n; round++) {
      int id = static_cast<int>(rng() % n);
      if (rng() % 5 == 0) {
        qzloop_timer_cancel(&timers[id]);
        live[id].expiry = -1;
      } else {
        qz_time at = base + qz_dur_from_ms(10 + static_cast<int64_t>(rng() % 20));
        qzloop_timer_schedule_abs(&timers[id], at, fire, &ctx);
        live[id] = {at, order++, id};
      }
    }
    std::vector<want_entry> want;
    for (const auto &e : live)
      if (e.expiry >= 0) want.push_back(e);
    std::sort(want.begin(), want.end(), [](const want_entry &a, const want_entry &b) {
      return a.expiry < b.expiry || (a.expiry == b.expiry && a.order < b.order);
    });
    for (int ms = 0; ms < 40; ms++) {
      clock->advance(qz_dur_from_ms(1));
      qzloop_step(loop, 0);
    }
    ASSERT_EQ(fired_ids.size(), want.size()) << "seed " << seed;
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(fired_ids[i], want[i].id) << "seed " << seed << ", #" << i;
    qz_time when = 0;
    EXPECT_EQ(qzloop_get_next_wait(loop, &when), ERROR_NO_DATA);
    for (auto &t : timers) qzloop_timer_destroy(&t);
  }
}

TEST_F(Timers, DeprecatedHandleMisuseGivesInvalidArgument) {
  qzloop_timer_handle h{};
  int runs = 0;
  auto cb = [](qzloop_timer *, void *a) { ++*static_cast<int *>(a); };
  EXPECT_EQ(qzloop_timer_reschedule_DEPRECATED(loop, &h, 5), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_timer_cancel_DEPRECATED(loop, &h), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzloop_timer_schedule_DEPRECATED(loop, 2, 5, cb, &runs, &h), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(h.created);
  EXPECT_FALSE(qzloop_timer_is_scheduled_DEPRECATED(&h));
  ASSERT_EQ(qzloop_timer_schedule_DEPRECATED(loop, QZLOOP_TIMER_ONESHOT, qz_dur_from_ms(1), cb, &runs, &h),
            ERROR_SUCCESS);
  EXPECT_TRUE(qzloop_timer_is_scheduled_DEPRECATED(&h));
  clock->advance(qz_dur_from_ms(1));
  qzloop_step(loop, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(qzloop_timer_reschedule_DEPRECATED(loop, &h, 5), ERROR_INVALID_ARGUMENT);
  // Periodic: rescheduling keeps it periodic with the new period.
  ASSERT_EQ(qzloop_timer_schedule_DEPRECATED(loop, QZLOOP_TIMER_PERIODIC, qz_dur_from_ms(1), cb, &runs, &h),
            ERROR_SUCCESS);
  ASSERT_EQ(qzloop_timer_reschedule_DEPRECATED(loop, &h, qz_dur_from_ms(2)), ERROR_SUCCESS);
  EXPECT_EQ(h.timer.interval, qz_dur_from_ms(2));
  EXPECT_EQ(qzloop_timer_cancel_DEPRECATED(loop, &h), ERROR_SUCCESS);
  EXPECT_FALSE(h.created);
  EXPECT_FALSE(qzloop_timer_is_scheduled_DEPRECATED(nullptr));
}

TEST_F(Timers, NameIsCutTo63) {
  qzloop_timer t{};
  std::string longname(100, 'n');
  qzloop_timer_create(loop, longname.c_str(), &t);
  EXPECT_EQ(std::string(t.name), longname.substr(0, 63));
  qzloop_timer_destroy(&t);
}

TEST_F(Timers, MisuseIsFatal) {
  qzloop_timer t{};
  EXPECT_DEATH(qzloop_timer_cancel(&t), "Invalid magic on timer");
  qzloop_timer_create(loop, "x", &t);
  EXPECT_DEATH(qzloop_timer_create(loop, "x", &t), "already created");
  qzloop_timer_destroy(&t);
}

}  // namespace
