#pragma once
// What the controller tests see of the service and the local API: the link
// wraps these (see CMakeLists.txt) and note each call.

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace controller_test {

// Requests and pushes in order, e.g. "dial_uri 2847 sip:1 0 7", "push 3".
inline std::vector<std::string> events;
inline bool connected = false;
// The tunnel engine as the controllers see it.
inline bool tunnel_connected = false;
inline bool cached_credentials = true;
inline bool sends_succeed = true;

inline int count(const std::string &prefix) {
  int n = 0;
  for (const std::string &e : events) n += e.rfind(prefix, 0) == 0;
  return n;
}

// One capture for the whole program: the runtime has a fixed number of log
// outputs and does not give a closed one back.
inline log_capture &log() {
  static log_capture *capture = new log_capture(DEBUG_LEVEL_DEBUG);
  return *capture;
}

}  // namespace controller_test
