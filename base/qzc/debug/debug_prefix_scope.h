#pragma once
// Pushes a non-empty text onto the thread's log prefix for the life of the
// object, so that an operation run on another's behalf logs under its name.

#include "base/qzc/debug/debug.h"

struct debug_prefix_scope {
  explicit debug_prefix_scope(const char *prefix) : pushed(prefix != nullptr && prefix[0] != '\0') {
    if (pushed) debug_prefix_push(prefix);
  }
  ~debug_prefix_scope() {
    if (pushed) debug_prefix_pop();
  }
  debug_prefix_scope(const debug_prefix_scope &) = delete;
  debug_prefix_scope &operator=(const debug_prefix_scope &) = delete;
  bool pushed;
};
