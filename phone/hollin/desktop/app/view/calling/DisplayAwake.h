#pragma once
// HOOK for the main window's display-awake service: while the call view
// shows, the display is kept awake under a reason, keyed by the sender.
// The application wires `installed()` to that service at start; until it
// is wired the requests are only logged.

#include <functional>
#include <string>

struct DisplayAwake {
  std::function<void(const void *sender, const std::string &reason)> prevent;
  std::function<void(const void *sender)> allow;

  static DisplayAwake &installed();
  static void preventSleep(const void *sender, const std::string &reason);
  static void allowSleep(const void *sender);
};
