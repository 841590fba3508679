#pragma once
// What the interface asked on a worker queue has come back, without a
// guessed wait: every item given to the queue so far has run, then what
// they handed the main queue has run too. A test that checks an answer
// changed nothing, or sent nothing more, checks after this.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "tests/support/ui_pump.h"

// Whatever was given to the main queue before this has run.
inline bool ui_main_queue_ran(std::chrono::milliseconds limit = test_wait_limit) {
  auto ran = std::make_shared<bool>(false);
  MainQueue::shared().async([ran] { *ran = true; });
  return ui_pump([&] { return *ran; }, limit);
}

// `queue` must outlive the call even when it times out (a global queue, or
// one the test keeps to its end): the drain goes on off the main thread,
// so that items waiting for the main loop still run.
inline bool ui_queue_settled(WorkerPool &queue, std::chrono::milliseconds limit = test_wait_limit) {
  auto drained = std::make_shared<std::atomic<bool>>(false);
  std::thread([&queue, drained] {
    queue.drain();
    *drained = true;
  }).detach();
  return ui_pump([&] { return drained->load(); }, limit) && ui_main_queue_ran(limit);
}

// The process's queue of that quality of service.
inline bool ui_queue_settled(DispatchQos qos, std::chrono::milliseconds limit = test_wait_limit) {
  auto *pool = dynamic_cast<WorkerPool *>(&globalQueue(qos));
  return pool != nullptr && ui_queue_settled(*pool, limit);
}
