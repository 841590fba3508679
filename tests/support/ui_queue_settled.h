#pragma once
// Waits that show something did not happen: what a handler handed to a
// queue before the wait has run when it ends, so whatever it would have
// done is done by then.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "tests/support/ui_pump.h"

// Every item the main queue was given so far has run.
inline bool ui_main_queue_ran(std::chrono::milliseconds limit = test_wait_limit) {
  auto ran = std::make_shared<bool>(false);
  MainQueue::shared().async([ran] { *ran = true; });
  return ui_pump([&] { return *ran; }, limit);
}

// Every item given to `queue` so far has run, and then what they handed to
// the main queue. The queue is drained on a thread of its own: its items
// may wait for the main queue, which keeps turning.
inline bool ui_queue_settled(WorkerPool &queue, std::chrono::milliseconds limit = test_wait_limit) {
  auto drained = std::make_shared<std::atomic<bool>>(false);
  std::thread([&queue, drained] {
    queue.drain();
    *drained = true;
  }).detach();
  return ui_pump([&] { return drained->load(); }, limit) && ui_main_queue_ran(limit);
}
