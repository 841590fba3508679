#pragma once
// The interface writes its log lines on a queue of its own. An input waits
// for its lines at its end, so that their memory is freed within the input
// that made it: libFuzzer takes memory that outlives an input for a leak,
// and checks for one after every such input.

#include "phone/hollin/desktop/app/logger/Logger.h"

struct fuzz_ui_log_flush {
  fuzz_ui_log_flush() = default;
  fuzz_ui_log_flush(const fuzz_ui_log_flush &) = delete;
  fuzz_ui_log_flush &operator=(const fuzz_ui_log_flush &) = delete;
  ~fuzz_ui_log_flush() { Logger::shared().flush(); }
};
