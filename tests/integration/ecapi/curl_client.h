#pragma once
// curl as the API's client: one run per call, its output captured.

#include <string>
#include <vector>

#include "tests/support/test_process.h"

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

// "-w" with the status appended after the body.
inline int curl_status(std::vector<std::string> args) {
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
  return std::stoi("0" + run_curl(args).output);
}
