#pragma once
// Stands where the root model stands in front of the state listener and
// keeps the states it was given, in order, for the test to read from any
// thread.

#include <memory>
#include <mutex>
#include <vector>

#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateConsumer.h"

class RecordingStateConsumer : public StateConsumer {
 public:
  void consumeState(std::shared_ptr<const State> state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A long session brings many documents; the newest few are enough to read.
    constexpr size_t kept = 4096;
    if (states_.size() == kept) states_.erase(states_.begin(), states_.begin() + kept / 2);
    states_.push_back(std::move(state));
    taken_++;
  }
  std::vector<std::shared_ptr<const State>> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }
  std::shared_ptr<const State> last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.empty() ? nullptr : states_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const State>> states_;
  size_t taken_ = 0;
};
