#pragma once
// What the call screens are given by whoever makes them: the program gives
// the desktop's display-awake service, tests their own recorder and clock.

#include <cstdint>
#include <functional>

#include "phone/hollin/desktop/app/view/calling/DisplayAwake.h"

struct CallScreenSeams {
  DisplayAwake displayAwake;
  // Milliseconds of a monotonic clock, for the call's time; empty: the
  // process's own.
  std::function<int64_t()> clock;
};
