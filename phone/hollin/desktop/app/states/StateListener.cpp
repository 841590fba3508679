/*
 * Polls the core in a blocking loop and passes decoded documents to the consumer through the main
 * queue. listen() holds the counter; requestState() turns one reply into an Answer and keeps the
 * last good document as the base for the next decoding. The Answer's kind decides whether the loop
 * starts again from 0, waits and retries, or goes on. stop() shares a mutex, a condition variable
 * and a flag with pause(), which is how a wait is cut short.
 */
#include "phone/hollin/desktop/app/states/StateListener.h"

#include <QCoreApplication>

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

constexpr const char *tag = "STATE";

}  // namespace

StateListener::StateListener(std::shared_ptr<StateConsumer> mainModel, EcapiHttpHandler &http)
    : mainModel_(std::move(mainModel)), http_(http) {}

void StateListener::stop() {
  // Without the lock the notification could fall between pause() testing the flag and starting to
  // wait, and the full time would pass.
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  stopped_.notify_all();
}

bool StateListener::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

StateListener::Answer StateListener::requestState(int64_t since) {
  static constexpr const char *fn = "requestState(since:)";
  std::string requestTag = "stateCount_" + std::to_string(since);
  HttpResult reply = http_.get("state?filter=all&counter=" + std::to_string(since) + "&request_tag=" + requestTag);
  Answer answer;
  if (!reply.data || reply.error) {
    logError(tag, fn,
             "Didn't receive data from HTTP request. Error: " +
                 (reply.error ? "Optional(" + clipForLog(*reply.error) + ")" : std::string("nil")));
    return answer;
  }
  std::optional<JsonDocument> document = jsonDataToDocument(*reply.data, "STATE");
  if (!document) {
    logError(tag, fn, "Could not parse state into dictionary");
    return answer;
  }
  answer.state = State::decode(document->root().object(), lastGood_.get(), &answer.errorCode);
  answer.kind = answer.state ? Answer::Kind::state : Answer::Kind::invalid;
  if (answer.state) lastGood_ = answer.state;
  return answer;
}

void StateListener::listen() {
  static constexpr const char *fn = "listen()";
  int64_t counter = 0;
  while (!stopping_) {
    Answer answer = requestState(counter);
    // stop() may have come while the request blocked; its answer is then dropped.
    if (stopping_) break;
    if (answer.kind == Answer::Kind::invalid && answer.errorCode == counterTooHigh) {
      // The core started again and counts from 0: so do we, at once.
      logWarning(tag, fn, "The core's state counter is below " + std::to_string(counter) + "; polling again from 0");
      counter = 0;
      continue;
    }
    if (answer.kind != Answer::Kind::state) {
      logWarning(tag, fn, "Failed to fetch state... Retrying in one second.");
      pause(retryPauseMs);
      continue;
    }
    int64_t sent = counter;
    counter = answer.state->counter;
    // The queued task owns both pointers and does not touch the listener, so it can run after
    // listen() has returned.
    std::shared_ptr<StateConsumer> model = mainModel_;
    std::shared_ptr<const State> state = answer.state;
    // Once the event loop is gone there is no one left to take it.
    if (QCoreApplication::instance() != nullptr)
      MainQueue::shared().async([model, state] {
        logInfo(tag, "listen()", "New state : " + std::to_string(state->counter));
        model->consumeState(state);
      });
    // An unchanged counter means that the next poll repeats this one, hence the wait.
    if (counter == sent) pause(repeatPauseMs);
  }
}
