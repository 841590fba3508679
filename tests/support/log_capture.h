#pragma once
// Log lines up to a level, captured through an external output for the
// life of the object.

#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"

struct log_capture {
  explicit log_capture(int32_t level = DEBUG_LEVEL_TRACE) {
    output = debug_output_open_external("capture", callback, this);
    debug_set_all(output, level);
  }
  ~log_capture() { debug_output_close(output); }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  int count(const std::string &text) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const auto &l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string &text) { return count(text) > 0; }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  std::mutex lock;
  std::vector<std::string> lines;
  debug_output *output;

 private:
  static void callback(void *data, int32_t, const char *, int64_t, int32_t, const char *, int32_t, int32_t,
                       const char *, int, const char *, const char *message) {
    auto *self = static_cast<log_capture *>(data);
    std::lock_guard<std::mutex> g(self->lock);
    self->lines.push_back(message);
  }
};
