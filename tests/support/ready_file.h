#pragma once
// Stand-in servers write {"port": N} to a ready file once they listen.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_process.h"

// The port from the ready file, pumping the process's output meanwhile; 0
// when it did not come within the time given.
inline uint16_t wait_ready_port(const std::string &ready, test_process &process, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(ready);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t at = text.find("\"port\":");
    if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(text.substr(at + 7)));
    process.pump(50);
  }
  return 0;
}
