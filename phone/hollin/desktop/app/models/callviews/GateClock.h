#pragma once
// The clock of the call-start gate's wait for the core's audio verdict.
// Tests give one whose time they move, so the long wait ends at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

class GateClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~GateClock() = default;
  virtual TimePoint now() { return std::chrono::steady_clock::now(); }
  // Waits with the lock held until woken or the deadline; a spurious or
  // early return is allowed, the caller tests again.
  virtual void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, TimePoint deadline) {
    cv.wait_until(lock, deadline);
  }
};
