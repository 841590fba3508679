#pragma once
// What the state listener hands every decoded state document to, on the
// main queue: the root model in the program, a recorder in tests.

#include <memory>

struct State;

class StateConsumer {
 public:
  virtual ~StateConsumer() = default;
  virtual void consumeState(std::shared_ptr<const State> state) = 0;
};
