#pragma once
// The one way a user-interface test waits: the event loop turns until a
// condition holds or the limit passes. A condition that reads a file or
// asks a web page asks less often (`every`).

#include <QCoreApplication>
#include <chrono>
#include <functional>

#include "tests/support/wait.h"

inline bool ui_pump(const std::function<bool()> &done, std::chrono::milliseconds limit = test_wait_limit,
                    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      limit, every);
}
