#pragma once
// The root model as the state listener sees it: it takes every complete
// state on the main queue. Until the models that follow the state exist,
// it keeps the states it was given, in order, for whoever reads them.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct State;

class MainModel {
 public:
  // Main queue only.
  void consumeState(std::shared_ptr<const State> state);

  // Any thread: the states taken so far, oldest first.
  std::vector<std::shared_ptr<const State>> states() const;
  // How many states were taken in all (states() keeps the newest 4096).
  size_t count() const;
  std::shared_ptr<const State> last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const State>> states_;
  size_t taken_ = 0;
};
