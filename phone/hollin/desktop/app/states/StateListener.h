#pragma once
// Keeps the user interface's copy of the core's state current: long-polls
// /state with the counter of the last document, decodes each answer into
// a State and hands it to the root model on the main queue. It runs on a
// thread of its own ("state") for the life of the process; no answer of
// the core ends it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/states/StateConsumer.h"
#include "phone/hollin/desktop/app/states/State.h"

class StateListener {
 public:
  StateListener(std::shared_ptr<StateConsumer> mainModel, EcapiHttpHandler &http);

  // Polls without end (until stop()); blocks its thread.
  void listen();
  // Ends listen() once its request in flight has been answered or failed;
  // its waits between requests end at once.
  void stop();

  struct Answer {
    enum class Kind { state, failed, invalid } kind = Kind::failed;
    std::shared_ptr<const State> state;
    std::optional<int64_t> errorCode;  // of an invalid document
  };
  // One poll with the counter: blocks until the core answers.
  Answer requestState(int64_t since);

  // Pause before a poll that repeats a counter the core already answered:
  // while its counter is 0 every poll is answered at once.
  static constexpr int repeatPauseMs = 100;
  static constexpr int retryPauseMs = 1000;
  // The core's error for a counter above its own (it restarted from 0).
  static constexpr int64_t counterTooHigh = 8;

 private:
  // False when stop() came first.
  bool pause(int ms);
  std::shared_ptr<StateConsumer> mainModel_;
  EcapiHttpHandler &http_;
  std::shared_ptr<const State> lastGood_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::atomic<bool> stopping_{false};
};
