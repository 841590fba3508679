#pragma once
// The real core against the stand-in service's signalling role, each
// service on a loopback address of its own (the core's signalling port is
// fixed), with the service's record of what the core sent and the core's
// output to wait on.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"

// 127.b.c.d from this process's id and a counter: tests running in parallel
// never share an address, so they can all use the fixed port.
inline std::string own_loopback() {
  static int counter;
  pid_t pid = getpid();
  int b = 128 | ((pid >> 8) & 0x7f), c = pid & 0xff, d = 1 + (counter++ % 250);
  return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// The number after "key": in a one-line JSON record; -1 when absent.
inline double number_after(const std::string &line, const std::string &key) {
  size_t at = line.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : atof(line.c_str() + at + key.size() + 4);
}

struct Service {
  std::string address;
  std::filesystem::path folder;
  pid_t pid = -1;  // the service process, for a test that stops it
  std::filesystem::path record() const { return folder / "record.jsonl"; }
  std::filesystem::path file(const char *name) const { return folder / name; }
};

constexpr const char *HELLO = "\"action\": \"HELLO\"";
constexpr const char *TIME_REPLY = "\"action\": \"TIME_REPLY\"";
constexpr const char *ECHO_RESPONSE = "\"action\": \"ECHO_RESPONSE\"";

class SignallingFixture : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-c");
    script(bin / "service", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/service.py \"$@\"");
  }

  Service start_service(std::vector<std::string> args, const std::string &address = own_loopback()) {
    Service s{address, root / ("service-" + address)};
    std::vector<std::string> all = {"--address", address, "--folder", s.folder.string(), "--ready-file",
                                    (s.folder / "ready.json").string()};
    all.insert(all.end(), args.begin(), args.end());
    s.pid = start("service", all);
    EXPECT_TRUE(wait_file(s.folder / "ready.json"));
    return s;
  }

  // The core (or a test build of it) pointed at address, trusting the CA of
  // the given service.
  pid_t start_core(const std::string &address, const Service &trust, std::vector<std::string> extra = {},
                   const char *program = "quorvane-c") {
    std::vector<std::string> args = {"--pbx-ip", address, "--http-ip", "127.0.0.1",
                                     "--service-ca-file", trust.file("ca.pem").string(),
                                     "--client-cert-file", trust.file("client.pem").string(),
                                     "--client-key-file", trust.file("client.key").string()};
    // The supervisor logs what the core writes, and passes on at most 30
    // arguments.
    if (std::string(program) != "quorvane") args.push_back("--log-to-stderr");
    args.insert(args.end(), extra.begin(), extra.end());
    return start(program, args);
  }

  std::string out() const { return read_file(root / "out.txt"); }

  static std::vector<std::string> records(const Service &s, const std::string &text) {
    std::vector<std::string> found;
    for (const std::string &line : read_lines(s.record()))
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  // What the service recorded, read by Python's json: for each record r (a
  // dict) for which the expression `where` holds, the expression `what` as
  // JSON text with sorted keys, in the record's order.
  static std::vector<std::string> record_values(const Service &s, const std::string &where, const std::string &what) {
    std::string text = python_output(
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    r = json.loads(line)\n"
        "    if eval(sys.argv[2], {}, {'r': r}):\n"
        "        print(json.dumps(eval(sys.argv[3], {}, {'r': r}), sort_keys=True))\n"
        "print('end')",
        {s.record().string(), where, what});
    std::vector<std::string> values = split_lines(text);
    EXPECT_TRUE(!values.empty() && values.back() == "end") << "records of " << s.record() << " did not read";
    if (!values.empty()) values.pop_back();
    return values;
  }

  // Polls until the condition holds; fails the test after the deadline.
  bool wait_for(const std::function<bool()> &condition, int seconds, const std::string &what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The start shows how the programs came up, the end what they did last.
    const std::string o = out();
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << (o.size() <= 30000 ? o : o.substr(0, 10000) + "\n[...]\n" + o.substr(o.size() - 20000));
    return false;
  }
  bool wait_records(const Service &s, const std::string &text, size_t n, int seconds) {
    return wait_for([&] { return records(s, text).size() >= n; }, seconds, text + " x" + std::to_string(n));
  }
  bool wait_out(const std::string &text, int seconds) {
    return wait_for([&] { return out().find(text) != std::string::npos; }, seconds, text);
  }
  // When each record holding the text was written, in seconds.
  std::vector<double> times_of(const Service &s, const std::string &text) {
    std::vector<double> times;
    for (const std::string &line : records(s, text)) times.push_back(number_after(line, "time"));
    return times;
  }
  std::vector<double> hello_times(const Service &s) { return times_of(s, HELLO); }
};
