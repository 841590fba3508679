#pragma once
// The display-awake service as the call view sees it: while the view shows,
// the display is kept awake under a reason, keyed by the sender. The
// program wires it to the desktop's service (tests to a recorder);
// unwired, the requests are only logged.

#include <functional>
#include <string>

class QObject;

struct DisplayAwake {
  std::function<void(QObject *sender, const std::string &reason)> prevent;
  std::function<void(QObject *sender)> allow;

  void preventSleep(QObject *sender, const std::string &reason) const;
  void allowSleep(QObject *sender) const;
};
