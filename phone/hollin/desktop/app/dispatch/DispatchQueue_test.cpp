#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "tests/support/wait.h"

namespace {

TEST(DispatchQueues, SerialQueueKeepsOrderOnOneThread) {
  SerialQueue queue("test serial");
  std::vector<int> seen;
  std::thread::id first;
  bool one_thread = true;
  for (int i = 0; i < 1000; i++)
    queue.async([&, i] {
      if (i == 0) first = std::this_thread::get_id();
      one_thread = one_thread && std::this_thread::get_id() == first;
      seen.push_back(i);
    });
  queue.drain();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(one_thread);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(DispatchQueues, GlobalQueueRunsItemsSideBySide) {
  // Two items that each wait for the other can only finish together.
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; i++)
    globalQueue(DispatchQos::utility).async([&] {
      arrived++;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (arrived == 2) finished++;
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(finished, 2);
}

TEST(DispatchQueues, APoolStartsThreadsForWaitingItemsUpToItsNumberAndEndsThemWhenIdle) {
  WorkerPool pool("test pool", 3, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.threads(), 0u);
  // Five items that hold their threads: three run side by side, two wait.
  std::atomic<int> running{0}, ran{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 5; i++)
    pool.async([&] {
      running++;
      ASSERT_TRUE(wait_until([&] { return release.load(); }));
      running--;
      ran++;
    });
  ASSERT_TRUE(wait_until([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  release = true;
  ASSERT_TRUE(wait_until([&] { return ran == 5; }));
  ASSERT_TRUE(wait_until([&] { return pool.threads() == 0; })) << pool.threads() << " threads stayed";
  // Work given after they ended runs on a new thread.
  std::atomic<bool> again{false};
  pool.async([&] { again = true; });
  pool.drain();
  EXPECT_TRUE(again);
}

TEST(DispatchQueues, MainQueueRunsOnTheEventLoopThread) {
  int argc = 1;
  char name[] = "test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  EXPECT_TRUE(MainQueue::isMainThread());
  std::atomic<bool> off_main{true};
  bool ran_on_main = false;
  globalQueue(DispatchQos::defaultQos).async([&] {
    off_main = !MainQueue::isMainThread();
    MainQueue::shared().async([&] {
      ran_on_main = MainQueue::isMainThread();
      app.quit();
    });
  });
  QTimer::singleShot(20000, &app, [&] { app.exit(1); });
  EXPECT_EQ(app.exec(), 0);
  EXPECT_TRUE(off_main);
  EXPECT_TRUE(ran_on_main);
}

// A global queue's worker that finishes its item only once the process is
// past main() and its static objects are going: it posts its result to the
// main queue all the same.
void postFromAWorkerAtExit() {
  std::thread([] { MainQueue::shared().async([] {}); }).join();
}

[[noreturn]] void runAnApplicationAndExit() {
  // Registered before the queue exists, this handler runs after every
  // static object made later has been destroyed.
  std::atexit(postFromAWorkerAtExit);
  {
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    MainQueue::shared().async([] {});
  }
  // Once the application has gone, work is dropped where it was given.
  std::atomic<bool> ran{false};
  std::thread([&] { MainQueue::shared().async([&] { ran = true; }); }).join();
  std::exit(ran ? 3 : 0);
}

TEST(DispatchQueues, AWorkerPostingAsTheProcessExitsFindsTheApplicationGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAnApplicationAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
