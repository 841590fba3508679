#pragma once
// Log lines up to a level, captured for the life of the object.
//
// Every capture of a program shares one external output: the logger never
// gives an output back, and a program may open 32 in its life, so a test
// program whose cases each opened their own ran out after 31 of them.

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"

struct log_capture {
  explicit log_capture(int32_t level = DEBUG_LEVEL_TRACE) {
    levels.fill(level);
    join(this);
  }
  ~log_capture() { leave(this); }
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  // One tag's lines up to a level of their own, for this capture's life.
  void raise(debug_type tag, int32_t level) {
    {
      std::lock_guard<std::mutex> g(members_lock());
      levels[tag] = level;
    }
    apply_levels();
  }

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

 private:
  std::array<int32_t, DEBUG_MAX + 1> levels{};

  // The logger holds its own lock while it hands a line over, and that line
  // takes the members' lock: so the members' lock is never held while the
  // logger's levels are set.
  static std::mutex &members_lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<log_capture *> &members() {
    static std::vector<log_capture *> m;
    return m;
  }
  // Orders the settings of the shared output's levels.
  static std::mutex &levels_lock() {
    static std::mutex m;
    return m;
  }
  static debug_output *shared_output() {
    static debug_output *output = debug_output_open_external("capture", deliver, nullptr);
    return output;
  }

  static void join(log_capture *c) {
    {
      std::lock_guard<std::mutex> g(members_lock());
      members().push_back(c);
    }
    apply_levels();
  }
  static void leave(log_capture *c) {
    {
      std::lock_guard<std::mutex> g(members_lock());
      std::erase(members(), c);
    }
    apply_levels();
  }

  // Each tag's level on the shared output is the highest any capture wants.
  static void apply_levels() {
    std::lock_guard<std::mutex> order(levels_lock());
    debug_output *output = shared_output();
    if (!output) return;
    std::array<int32_t, DEBUG_MAX + 1> wanted{};
    {
      std::lock_guard<std::mutex> g(members_lock());
      for (const log_capture *c : members())
        for (size_t tag = 0; tag < wanted.size(); tag++) wanted[tag] = std::max(wanted[tag], c->levels[tag]);
    }
    for (int32_t tag = 0; tag < DEBUG_MAX; tag++) debug_set_by_id(output, tag, wanted[static_cast<size_t>(tag)]);
  }

  static void deliver(void *, int32_t, const char *, int64_t, int32_t, const char *, int32_t tag, int32_t level,
                      const char *, int, const char *, const char *message) {
    if (tag < 0 || tag > DEBUG_MAX) return;
    std::lock_guard<std::mutex> g(members_lock());
    for (log_capture *c : members()) {
      if (level > c->levels[static_cast<size_t>(tag)]) continue;
      std::lock_guard<std::mutex> line(c->lock);
      c->lines.push_back(message);
    }
  }
};
