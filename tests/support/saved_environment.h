#pragma once
// Variables a test session sets in its own process, put back as they were
// when the session ends; and the private session bus such sessions start.

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/test_process.h"

class saved_environment {
 public:
  saved_environment() = default;
  saved_environment(const saved_environment &) = delete;
  saved_environment &operator=(const saved_environment &) = delete;
  ~saved_environment() {
    for (const auto &[name, old] : saved_) {
      if (old.second) setenv(name.c_str(), old.first.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const std::string &name, const std::string &value) {
    if (!saved_.count(name)) {
      const char *old = getenv(name.c_str());
      saved_[name] = {old ? old : "", old != nullptr};
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::pair<std::string, bool>> saved_;
};

// Starts a private dbus-daemon for the session; its address, empty when it
// did not announce one in time.
inline std::string start_session_bus(std::unique_ptr<test_process> &bus) {
  bus = std::make_unique<test_process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  // Long enough for a loaded two-core machine.
  bus->pump_until([&] { return bus->output.find('\n') != std::string::npos; }, std::chrono::seconds(60));
  const size_t nl = bus->output.find('\n');
  return nl == std::string::npos ? std::string() : bus->output.substr(0, nl);
}
