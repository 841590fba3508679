#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <functional>
#include <string>

#include "tests/support/ui_pump.h"

namespace {

// Each form of the hop, given a worker, an owner (or none) and a record of
// the answer: where it ran and what it carried.
struct Answer {
  bool ran = false;
  bool onMain = false;
  int value = 0;
};
using Hop = std::function<void(DispatchQueue &, QObject *, Answer &)>;

struct HopCase {
  const char *name;
  Hop hop;
  bool owned;  // false: the answer does not depend on an owner
};

TEST(WorkerHop, AnAnswerReachesTheMainQueueAndIsDroppedOnceItsOwnerIsGone) {
  int argc = 1;
  char name[] = "test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const HopCase cases[] = {
      {"worker then owner, with a result",
       [](DispatchQueue &q, QObject *owner, Answer &a) {
         runOnWorkerThenOwner(q, owner, [] { return 42; }, [&a](QObject &, int v) {
           a = {true, MainQueue::isMainThread(), v};
         });
       },
       true},
      {"worker then owner, no result",
       [](DispatchQueue &q, QObject *owner, Answer &a) {
         runOnWorkerThenOwner(q, owner, [] {}, [&a](QObject &) { a = {true, MainQueue::isMainThread(), 42}; });
       },
       true},
      {"main queue for an owner",
       [](DispatchQueue &q, QObject *owner, Answer &a) {
         QPointer<QObject> guard(owner);
         q.async([guard, &a] {
           runOnMainForOwner(guard, [&a](QObject &) { a = {true, MainQueue::isMainThread(), 42}; });
         });
       },
       true},
      {"worker then main",
       [](DispatchQueue &q, QObject *, Answer &a) {
         runOnWorkerThenMain(q, [] { return 42; }, [&a](int v) { a = {true, MainQueue::isMainThread(), v}; });
       },
       false},
  };
  for (const HopCase &c : cases)
    for (bool closed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (closed ? ", owner deleted first" : ""));
      SerialQueue worker("hop test");
      // The worker holds the work until the owner's fate is settled.
      std::atomic<bool> go{false};
      worker.async([&] { ASSERT_TRUE(wait_until([&] { return go.load(); })); });
      auto *owner = new QObject;
      Answer answer;
      c.hop(worker, owner, answer);
      if (closed) delete owner;
      go = true;
      // Posted after the answer's own post, by the same serial worker: once
      // it has run, a kept answer has run before it.
      bool marker = false;
      worker.async([&] { MainQueue::shared().async([&] { marker = true; }); });
      ASSERT_TRUE(ui_pump([&] { return marker; }));
      const bool expected = !closed || !c.owned;
      EXPECT_EQ(answer.ran, expected);
      if (expected) {
        EXPECT_TRUE(answer.onMain);
        EXPECT_EQ(answer.value, 42);
      }
      if (!closed) delete owner;
      worker.drain();
    }
}

}  // namespace
