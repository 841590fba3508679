// The real core behind the real supervisor, started directly or through the
// launcher; the user interface is a stand-in.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

class RealCore : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    for (const char *program : {"quorvane-launch", "quorvane", "quorvane-c"}) install(program);
    // Ends with 0 on SIGTERM, as the core does, so the exit status does not
    // depend on which of the two ends first.
    script(bin / "quorvane-u",
           "trap 'kill $!; wait; exit 0' TERM\necho $$ > \"$STANDIN/ui.pid\"\nsleep 60 &\nwait");
  }
  std::string supervisor_log() const { return read_file(data / "Logs/bm_log.txt"); }
  std::string core_log() const { return read_file(data / "Logs/phone_log.txt"); }
  // Waits until the core's main loop runs and the user interface runs; fails
  // the test after 60 s. A test that logs only warnings sees the build stamp
  // alone.
  bool wait_running(bool loop_logged = true) {
    if (wait_until(
            [&] {
              const std::string log = core_log();
              return log.find("build_stamp: 2.20.45 (136821)") != std::string::npos &&
                     (!loop_logged || log.find("NETWORKING: FIRST_STARTUP -> STARTUP") != std::string::npos) &&
                     fs::exists(root / "ui.pid");
            },
            std::chrono::seconds(60), std::chrono::milliseconds(10)))
      return true;
    ADD_FAILURE() << "never started\n" << supervisor_log() << core_log();
    return false;
  }
  // True when every process started here has been reaped: none was left to us.
  static bool nothing_left() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }
  // The same, reaping whatever has ended meanwhile.
  static bool nothing_left_reaping() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    }
    return pid < 0 && errno == ECHILD;
  }
};

// A refused command line ends every program with the core's code 2 and its
// reason on the terminal (and in the supervisor's log), starting nothing;
// the version is printed there too.
TEST_F(RealCore, OptionsGivenToTheSupervisorOrLauncherReachTheCore) {
  struct Case {
    const char *entry;
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {"quorvane", {"--version"}, 0, "Version quorvane 2.20.45 (136821) ("},
      {"quorvane-launch", {"--version"}, 0, "Version quorvane 2.20.45 (136821) ("},
      {"quorvane", {"--pbx-ip", "1.2.3"}, 2, "Error parsing option 'pbx-ip' with value '1.2.3'."},
      {"quorvane-launch", {"--disable-watchdog", "maybe"}, 2,
       "Error parsing option 'disable-watchdog' with value 'maybe'."},
      {"quorvane", {"--no-such-option"}, 2, "unrecognized option '--no-such-option'"},
      {"quorvane-launch", {"--no-such-option"}, 2, "unrecognized option '--no-such-option'"},
      {"quorvane", {"--control-ports", "abc"}, 2,
       "'control-ports': value 'abc' is not a comma-separated list of ports from 1 to 65535"},
      {"quorvane", {"--rtp-mtu", "-5"}, 2, "'rtp-mtu': value '-5' out of allowed range [64,65507]"},
      {"quorvane", {"stray"}, 2, "quorvane-c: unexpected argument 'stray'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.args[0]);
    fs::remove_all(data / "Logs");
    fs::remove(root / "out.txt");
    EXPECT_EQ(wait_exit(start(c.entry, c.args)), c.status);
    EXPECT_NE(read_file(root / "out.txt").find(c.says), std::string::npos) << read_file(root / "out.txt");
    if (c.status != 0) {
      EXPECT_NE(supervisor_log().find(c.says), std::string::npos) << supervisor_log();
      EXPECT_EQ(read_file(root / "out.txt").find("exit status was 2\n") != std::string::npos,
                c.entry == std::string("quorvane-launch"));
    }
    EXPECT_FALSE(fs::exists(data / "Logs/phone_log.txt"));
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(RealCore, ForwardedLevelsTakeEffect) {
  // TAG stays at info so that start-up can be seen.
  pid_t pid = start("quorvane", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1", "--debug", "ALL=2,TAG=3"});
  ASSERT_TRUE(wait_running(false));
  EXPECT_EQ(core_log().find("GUI log started"), std::string::npos) << core_log();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(nothing_left());
}

// A closed terminal ends the whole client as SIGTERM would, leaving nothing behind.
TEST_F(RealCore, HangupEndsEveryProcess) {
  for (const char *entry : {"quorvane", "quorvane-launch"}) {
    SCOPED_TRACE(entry);
    fs::remove_all(data / "Logs");
    fs::remove(root / "ui.pid");
    pid_t pid = start(entry, {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"});
    ASSERT_TRUE(wait_running());
    kill(pid, SIGHUP);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_TRUE(nothing_left());
    EXPECT_NE(core_log().find("Received signal 15"), std::string::npos) << core_log();
  }
}

// A stop that comes while the core starts, early on or while it makes this
// installation's key (each start here has a fresh folder, so each makes
// one), ends the core in order at once: the supervisor ends with 0 without
// having to kill it, and the key and its certificate are both there or
// neither is.
TEST_F(RealCore, AStopDuringStartUpEndsTheCoreInOrder) {
  for (const char *moment : {"GUI log started", "Making this installation's client key"}) {
    SCOPED_TRACE(moment);
    fs::remove_all(data);
    fs::remove(root / "ui.pid");
    pid_t pid = start("quorvane", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"});
    ASSERT_TRUE(wait_until(
        [&] { return core_log().find(moment) != std::string::npos && fs::exists(root / "ui.pid"); },
        std::chrono::seconds(60), std::chrono::milliseconds(1)))
        << supervisor_log() << core_log();
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << supervisor_log();
    EXPECT_TRUE(nothing_left());
    const std::string log = core_log();
    EXPECT_NE(log.find("Received signal 15 during start-up: ending"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to make the client identity"), std::string::npos) << log;
    EXPECT_EQ(supervisor_log().find("with SIGKILL"), std::string::npos) << supervisor_log();
    EXPECT_EQ(fs::exists(data / "client_key.pem"), fs::exists(data / "client_cert.pem"));
  }
}

// Asked for its options, each entry point lists the core's and ends: no
// folder is made, no lock taken, nothing started.
TEST_F(RealCore, HelpListsTheOptionsAndStartsNothing) {
  for (const char *entry : {"quorvane", "quorvane-launch"}) {
    for (const char *help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(entry) + " " + help);
      fs::remove_all(root / "data");
      fs::create_directory(root / "data");
      fs::remove_all(root / "run/quorvane");
      fs::remove(root / "out.txt");
      fs::remove(root / "ui.pid");
      EXPECT_EQ(wait_exit(start(entry, {help})), 0);
      std::string out = read_file(root / "out.txt");
      EXPECT_NE(out.find("Usage: " + std::string(entry) + " [option...]"), std::string::npos) << out;
      EXPECT_NE(out.find(" --control-ports"), std::string::npos) << out;
      EXPECT_NE(out.find(" --pbx-ip"), std::string::npos) << out;
      EXPECT_TRUE(fs::is_empty(root / "data")) << entry;
      EXPECT_FALSE(fs::exists(root / "run/quorvane")) << entry;
      EXPECT_FALSE(fs::exists(root / "ui.pid")) << entry;
      EXPECT_TRUE(nothing_left());
    }
  }
}

// A supervisor killed outright ends the real core with it; the next start
// runs afresh instead of handing over to an orphan.
TEST_F(RealCore, KilledSupervisorLeavesNoCoreBehind) {
  // No long-lived process of its own behind the stand-in: one killed outright
  // leaves nothing that only its trap would have ended.
  script(bin / "quorvane-u",
         "trap 'exit 0' TERM\necho $$ > \"$STANDIN/ui.pid\"\nwhile :; do sleep 0.1; done");
  std::vector<std::string> args = {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"};
  pid_t supervisor = start("quorvane", args);
  ASSERT_TRUE(wait_running());
  kill(supervisor, SIGKILL);
  EXPECT_EQ(wait_exit(supervisor), 128 + SIGKILL);
  // The children come back to this test (a subreaper); every one is reaped in time.
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([] { return nothing_left_reaping(); }, std::chrono::seconds(2)))
      << supervisor_log() << core_log();
  EXPECT_LE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  fs::remove(root / "ui.pid");
  fs::rename(data / "Logs/phone_log.txt", root / "first_phone_log.txt");
  pid_t next = start("quorvane", args);
  ASSERT_TRUE(wait_running());
  kill(next, SIGTERM);
  EXPECT_EQ(wait_exit(next), 0);
  EXPECT_TRUE(nothing_left());
}

}  // namespace
