#pragma once
// The stand-in crash-report server (tools/service/crash_server.py) over
// HTTPS on a loopback address, with its recorded requests.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ready_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

struct crash_server {
  temp_dir dir{"qzcrash"};
  std::unique_ptr<test_process> process;
  uint16_t port = 0;

  // source_dir: the repository; status: answers in turn, the last repeating;
  // delay: seconds each answer is held back after its request is recorded.
  crash_server(const std::string &source_dir, const std::string &cert, const std::string &key,
               const std::string &status = "200", const std::string &address = "127.0.0.1", int fixed_port = 0,
               double delay = 0) {
    std::string ready = dir.path + "/ready.json";
    process = std::make_unique<test_process>(std::vector<std::string>{
        "python3", source_dir + "/tools/service/crash_server.py", "--address", address, "--port",
        std::to_string(fixed_port), "--cert", cert, "--key", key, "--folder", dir.path, "--status", status,
        "--delay", std::to_string(delay), "--ready-file", ready});
    port = wait_ready_port(ready, *process, 20);
  }

  // One JSON text per request, in arrival order.
  std::vector<std::string> requests() const {
    std::ifstream f(dir.path + "/record.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
};
