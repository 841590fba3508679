#pragma once
// The web engine's settings for tests on this machine, set in the test
// process's environment (and so passed on to the programs it starts): no
// GPU here, and as root the engine refuses to start with its sandbox.

#include <stdlib.h>
#include <unistd.h>

inline void web_engine_test_environment() {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 1);
}
