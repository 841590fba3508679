// What `make run` starts sends nothing off loopback: scripts/run itself (the
// stand-in service, its crash-report server and the core with make run's
// options) runs for 60 s under strace, with a crash report waiting at
// start-up and a debug upload asked for, and every destination of connect,
// sendto and sendmsg, DNS included, must lie in 127.0.0.0/8. It runs in a
// private network namespace with a default route into nothing, so a fault
// shows in the trace without a packet leaving the machine.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// The quoted text after `marker` in the line, or "" without one.
std::string quoted_after(const std::string &line, const std::string &marker) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = line.find('"', at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

// The lines of strace's output whose destination is not loopback, and how
// many internet destinations there were at all.
std::vector<std::string> off_loopback(const std::vector<std::string> &lines, size_t *inet) {
  std::vector<std::string> found;
  *inet = 0;
  for (const std::string &line : lines) {
    // Questions to the kernel (a route lookup names its destination) leave
    // nothing.
    if (line.find("AF_NETLINK") != std::string::npos) continue;
    std::string v4 = quoted_after(line, "sin_addr=inet_addr(\""), v6 = quoted_after(line, "inet_pton(AF_INET6, \"");
    if (!v4.empty()) {
      (*inet)++;
      if (v4.rfind("127.", 0) != 0) found.push_back(line);
    } else if (!v6.empty()) {
      (*inet)++;
      if (v6 != "::1" && v6.rfind("::ffff:127.", 0) != 0) found.push_back(line);
    } else if (line.find("AF_INET") != std::string::npos) {
      found.push_back("(not understood) " + line);
    }
  }
  return found;
}

class MakeRun : public ProcessFixture {
 protected:
  // The core make run started (not its report uploader), or 0.
  pid_t core() {
    for (auto &e : fs::directory_iterator("/proc")) {
      pid_t pid = atoi(e.path().filename().c_str());
      std::error_code ignored;
      if (pid <= 0 || fs::read_symlink(e.path() / "exe", ignored) != bin / "quorvane-c") continue;
      if (read_file(e.path() / "cmdline").find("--ocr-upload") == std::string::npos) return pid;
    }
    return 0;
  }
  // The crash-report server's record of make run's stand-in.
  std::vector<std::string> reports() {
    for (auto &e : fs::directory_iterator(root / "tmp"))
      if (e.path().filename().string().rfind("quorvane-run.", 0) == 0) return read_lines(e.path() / "crash/record.jsonl");
    return {};
  }
};

TEST_F(MakeRun, SixtySecondsWithReportsAndADebugUploadStayOnLoopback) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // As on a machine with a network: a default route, into a link where
  // nothing answers.
  ASSERT_TRUE(private_netns::add_default_route("qzoff0", "10.203.0.2/24", "10.203.0.1"));
  install("quorvane-c");
  // A report the user interface left behind when it crashed.
  write_file(data / "ocr_reason.txt", "UI crash\n");
  int api = free_tcp_port();
  std::string trace = (root / "tmp/trace.txt").string();
  // make run's own script with its options; only the API ports are the
  // test's, never the defaults.
  script(bin / "run-traced", "exec strace -f -qq -o '" + trace +
                                 "' -e trace=connect,sendto,sendmsg env QZ_RUN_DATA=\"$XDG_DATA_HOME\" QZ_RUN_BIN='" +
                                 bin.string() + "' '" QZ_SOURCE_DIR "/scripts/run' --control-ports " +
                                 std::to_string(api) + "," + std::to_string(free_tcp_port()) + " --action-no-auth");
  auto started = std::chrono::steady_clock::now();
  pid_t run = start("run-traced");
  std::string base = "http://127.0.0.1:" + std::to_string(api);
  std::string answer;
  ASSERT_TRUE(wait_until([&] { return test_run({"curl", "-sf", "--noproxy", "*", "-m", "5", base + "/version"}); },
                         std::chrono::seconds(60)))
      << read_file(root / "out.txt");
  ASSERT_TRUE(test_run({"curl", "-sf", "--noproxy", "*", "-m", "5", base + "/action?action=debug_upload"}, &answer));
  EXPECT_EQ(answer.find("error_code"), std::string::npos) << answer;
  // Both reports reach the stand-in: the one packed at start-up (by the
  // uploader process) and the debug upload (by the core).
  EXPECT_TRUE(wait_until([&] { return reports().size() >= 2; }, std::chrono::seconds(55)))
      << read_file(root / "out.txt");
  std::this_thread::sleep_until(started + std::chrono::seconds(60));

  pid_t running = core();
  ASSERT_GT(running, 0) << read_file(root / "out.txt");
  kill(running, SIGTERM);
  // What the trace says is the point, not how long a loaded machine takes to
  // end everything: strace ends with the last of them, or is ended.
  wait_child(run, std::chrono::seconds(120));
  size_t inet = 0;
  std::vector<std::string> lines = read_lines(trace);
  std::vector<std::string> off = off_loopback(lines, &inet);
  EXPECT_GE(inet, 3u) << "the trace saw no traffic at all: " << lines.size() << " lines";
  std::string shown;
  for (const std::string &line : off) shown += line + "\n";
  EXPECT_TRUE(off.empty()) << off.size() << " destinations off loopback:\n" << shown;
}

}  // namespace
