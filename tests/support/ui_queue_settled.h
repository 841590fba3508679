#pragma once
// Every item given to a worker queue so far has run, and what they handed
// the main queue has run too: whatever answer they were working on is in,
// so a test may then check that something did not happen.

#include <atomic>
#include <memory>
#include <thread>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "tests/support/ui_pump.h"

inline bool ui_queue_settled(WorkerPool &queue) {
  auto drained = std::make_shared<std::atomic<bool>>(false);
  // drain() has no deadline of its own; the pump below gives it one.
  std::thread([pool = &queue, drained] {
    pool->drain();
    *drained = true;
  }).detach();
  if (!ui_pump([&] { return drained->load(); })) return false;
  auto handled = std::make_shared<std::atomic<bool>>(false);
  MainQueue::shared().async([handled] { *handled = true; });
  return ui_pump([&] { return handled->load(); });
}
