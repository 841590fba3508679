#pragma once
// A one-shot timer of the main queue that can be started again: how models
// and view models wait, so that they hold no Qt object themselves. Made,
// started and stopped on the main queue only.

#include <chrono>
#include <functional>
#include <memory>

class MainTimer {
 public:
  MainTimer(std::chrono::milliseconds interval, std::function<void()> fired);
  ~MainTimer();
  MainTimer(const MainTimer &) = delete;
  MainTimer &operator=(const MainTimer &) = delete;

  // Starts it, or starts it over when it is running.
  void start();
  void stop();
  bool isActive() const;

 private:
  struct Clock;
  std::unique_ptr<Clock> clock_;
};
