#include "phone/hollin/desktop/app/models/MainModel.h"

void MainModel::consumeState(std::shared_ptr<const State> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A long session brings many documents; the newest few are enough to read.
  constexpr size_t kept = 4096;
  if (states_.size() == kept) states_.erase(states_.begin(), states_.begin() + kept / 2);
  states_.push_back(std::move(state));
  taken_++;
}

std::vector<std::shared_ptr<const State>> MainModel::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

size_t MainModel::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

std::shared_ptr<const State> MainModel::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_.empty() ? nullptr : states_.back();
}
