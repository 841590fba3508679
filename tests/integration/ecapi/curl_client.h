#pragma once
// curl as the API's client: one run per call, its output captured.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct curl_result {
  int exit_code;
  std::string output;
};

inline curl_result run_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-m", "20", "--noproxy", "*"});
  test_process p(args);
  // curl gives up at 20 s; a busy machine may take a while longer to say so.
  if (!p.pump_until([&] { return p.eof; }, std::chrono::seconds(40)))
    fprintf(stderr, "curl's output did not end within 40 s: %s\n", p.output.c_str());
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

// Starts a program whose local API takes the first of two free ports of the
// address, on fresh ports up to five times: another test can take a port
// between its choice and the program's bind. launch starts it with the
// "--control-ports" value; the port its API answers on, or 0.
inline int start_on_free_api_ports(const std::string &address,
                                   const std::function<pid_t(const std::string &ports)> &launch,
                                   const std::function<bool(pid_t)> &alive) {
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = free_tcp_port(address.c_str());
    pid_t pid = launch(std::to_string(port) + "," + std::to_string(free_tcp_port(address.c_str())));
    if (wait_api_answers("http://" + host + ":" + std::to_string(port), [&] { return alive(pid); })) return port;
  }
  return 0;
}

// "-w" with the status appended after the body.
inline int curl_status(std::vector<std::string> args) {
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
  return std::stoi("0" + run_curl(args).output);
}
