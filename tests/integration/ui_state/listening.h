#pragma once
// The state listener run as the program runs it, on a thread of its own,
// handing states to a recording root model on a main queue that the test
// turns while it waits.

#include <QCoreApplication>
#include <memory>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "tests/support/recording_state_consumer.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "tests/support/ui_pump.h"
#include "tests/support/wait.h"

class Listening {
 public:
  explicit Listening(int port) {
    EcapiHttpHandler::shared().setPort(port);
    listener = std::make_unique<StateListener>(model, EcapiHttpHandler::shared());
    thread = std::thread([this] { listener->listen(); });
  }
  // The listener must have been let go of its request first (its peer
  // answered or gone).
  ~Listening() {
    listener->stop();
    thread.join();
    QCoreApplication::processEvents();
  }
  Listening(const Listening &) = delete;
  Listening &operator=(const Listening &) = delete;

  // Turns the main queue until the condition holds or the limit passes.
  template <class Condition>
  bool wait(Condition done, std::chrono::milliseconds limit = test_wait_limit) {
    return ui_pump(done, limit);
  }
  // The counters of the states taken so far, in order.
  std::vector<int64_t> counters() const {
    std::vector<int64_t> out;
    for (const auto &s : model->states()) out.push_back(s->counter);
    return out;
  }

  std::shared_ptr<RecordingStateConsumer> model = std::make_shared<RecordingStateConsumer>();
  std::unique_ptr<StateListener> listener;
  std::thread thread;
};

// The one application of a test program.
inline QCoreApplication &testApplication() {
  static int argc = 1;
  static char name[] = "ui_state_test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = new QCoreApplication(argc, argv);
  return *app;
}
