#pragma once
// curl as the API's client: one run per call, its output captured.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct curl_result {
  int exit_code;
  std::string output;
};

inline curl_result run_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-m", "20", "--noproxy", "*"});
  test_process p(args);
  for (int i = 0; i < 300 && !p.eof; i++) p.pump(100);
  return {p.wait_exit(), p.output};
}

// Waits until the API at base answers "/version" while the core lives; true
// when it answered.
inline bool wait_api_answers(const std::string &base, const std::function<bool()> &alive) {
  bool answered = false;
  wait_until([&] { return !alive() || (answered = run_curl({base + "/version"}).output.rfind("Version ", 0) == 0); },
             std::chrono::seconds(20), std::chrono::milliseconds(100));
  return answered;
}

// "-w" with the status appended after the body.
inline int curl_status(std::vector<std::string> args) {
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
  return std::stoi("0" + run_curl(args).output);
}
