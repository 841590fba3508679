// The supervisor run as a whole process, beside stand-in children.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

class Supervisor : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane");
  }
  fs::path log_path() const { return data / "Logs/bm_log.txt"; }
  std::string log() const { return read_file(log_path()); }
  // The texts of the lines that carry the children's output.
  std::vector<std::string> output_lines() const {
    std::vector<std::string> texts;
    for (const std::string &line : read_lines(log_path())) {
      size_t at = line.find("stdio(");
      if (at == std::string::npos) continue;
      texts.push_back(line.substr(line.find("): ", at) + 3));
    }
    return texts;
  }
  std::string pid_of(const char *who) {
    std::string text = read_file(root / (std::string(who) + ".pid"));
    return text.substr(0, text.find('\n'));
  }
};

// Writes its pid, then waits for the other stand-in to have started.
const char *const core_waits_for_ui =
    "echo $$ > \"$STANDIN/core.pid\"\n"
    "until [ -e \"$STANDIN/ui.pid\" ]; do sleep 0.02; done\n";
const char *const ui_waits_for_core =
    "echo $$ > \"$STANDIN/ui.pid\"\n"
    "until [ -e \"$STANDIN/core.pid\" ]; do sleep 0.02; done\n";

TEST_F(Supervisor, ForwardsArgumentsToTheCoreAndLogsOutputByRead) {
  script(bin / "quorvane-c",
         "printf '%s\\n' \"$@\" > \"$STANDIN/core.args\"\n"
         "echo $$ > \"$STANDIN/core.pid\"\n"
         "until [ -s \"$STANDIN/ui.args\" ]; do sleep 0.02; done\n"
         "python3 -c 'import os; os.write(1, b\"a\\nb\\n\")'\n"
         "until grep -q 'stdio([0-9]*): a b $' \"$XDG_DATA_HOME/Quorvane/Quorvane/Logs/bm_log.txt\"; do sleep 0.02; done\n"
         "python3 -c 'import os; os.write(1, b\"x\" * 600)'\n"
         "exit 0");
  script(bin / "quorvane-u", "printf '%s\\n' \"$@\" > \"$STANDIN/ui.args\"\nexec sleep 60");

  pid_t pid = start("quorvane", {"one", "two words", "", "--x=y"});
  EXPECT_EQ(wait_exit(pid), 0);

  EXPECT_EQ(read_lines(root / "core.args"),
            (std::vector<std::string>{"quorvane-c", "one", "two words", "", "--x=y"}));
  EXPECT_EQ(read_lines(root / "ui.args"), (std::vector<std::string>{"quorvane-u"}));
  std::vector<size_t> x_lines;
  bool joined = false;
  for (const std::string &text : output_lines()) {
    if (text == "a b ") joined = true;
    if (!text.empty() && text.find_first_not_of('x') == std::string::npos) x_lines.push_back(text.size());
  }
  EXPECT_TRUE(joined) << log();
  EXPECT_EQ(x_lines, (std::vector<size_t>{255, 255, 90})) << log();
  std::string text = log();
  EXPECT_NE(text.find("build_stamp: "), std::string::npos);
  EXPECT_NE(text.find("Hollin Unified Manager: supervisor running"), std::string::npos);
  EXPECT_NE(text.find("Child " + pid_of("core") + " exited with status 0x0"), std::string::npos) << text;
  EXPECT_NE(text.find("Exiting with status 0x0"), std::string::npos);
  // Once running, nothing of the supervisor's own goes to its standard error.
  EXPECT_EQ(read_file(root / "out.txt"), "");
}

// The user interface gets the dial URL (not the core) and the core's first
// local-API port.
TEST_F(Supervisor, HandsTheDialUrlAndTheCoresPortToTheUserInterface) {
  struct Case {
    std::vector<std::string> args, core, ui;
  } cases[] = {
      {{"--control-ports", "4001,4002", "quorvane:2002"},
       {"quorvane-c", "--control-ports", "4001,4002"},
       {"quorvane-u", "--control-port", "4001", "quorvane:2002"}},
      {{"--control-ports=5001", "--dial-uri", "hollin:x", "HOLLIN:y", "quorvane:z", "--pbx-ip", "127.0.0.1"},
       {"quorvane-c", "--control-ports=5001", "--dial-uri", "hollin:x", "--pbx-ip", "127.0.0.1"},
       {"quorvane-u", "--control-port", "5001", "HOLLIN:y"}},
      {{"--control_ports", "x,1", "--control-ports"}, {"quorvane-c", "--control_ports", "x,1", "--control-ports"},
       {"quorvane-u"}},
      {{"https://example.test/", "--control-ports", "6001"},
       {"quorvane-c", "https://example.test/", "--control-ports", "6001"},
       {"quorvane-u", "--control-port", "6001"}},
  };
  script(bin / "quorvane-c",
         "printf '%s\\n' \"$@\" > \"$STANDIN/core.args\"\n"
         "until [ -s \"$STANDIN/ui.args\" ]; do sleep 0.02; done\nexit 0");
  script(bin / "quorvane-u", "printf '%s\\n' \"$@\" > \"$STANDIN/ui.args\"\nexec sleep 60");
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(root / "core.args");
    fs::remove(root / "ui.args");
    EXPECT_EQ(wait_exit(start("quorvane", c.args)), 0);
    EXPECT_EQ(read_lines(root / "core.args"), c.core);
    EXPECT_EQ(read_lines(root / "ui.args"), c.ui);
  }
}

TEST_F(Supervisor, FileSizeLimitFailsLogWritesInsteadOfEndingTheSupervisor) {
  constexpr long limit = 2048;
  script(bin / "quorvane-c", "python3 -c 'import os; os.write(1, b\"x\" * 4000)'\nexec sleep 60");
  script(bin / "quorvane-u", "exec sleep 60");
  pid_t pid = start_with_file_limit("quorvane", {}, limit);
  ASSERT_TRUE(wait_file_size(log_path(), limit));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rest of the output meets the limit
  EXPECT_TRUE(alive(pid));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 1);  // the core ended by the forwarded signal
}

// As root no mode keeps a folder from being written: a file stands in its place.
TEST_F(Supervisor, UnwritableLogEndsItBeforeAnyChildStarts) {
  script(bin / "quorvane-c", "echo $$ > \"$STANDIN/core.pid\"\nexec sleep 60");
  script(bin / "quorvane-u", "exec sleep 60");
  for (const fs::path &file : {data, data / "Logs", data / "Logs/bm_log.txt"}) {
    SCOPED_TRACE(file);
    fs::remove_all(root / "data/Quorvane");
    fs::remove(root / "out.txt");
    write_file(root / "elsewhere", "keep");
    fs::create_directories(file.parent_path());
    if (file.filename() == "bm_log.txt")
      fs::create_symlink(root / "elsewhere", file);
    else
      write_file(file, "");
    EXPECT_EQ(wait_exit(start("quorvane")), 1);
    EXPECT_EQ(read_file(root / "out.txt"), "Failed to start logging\n");
    EXPECT_EQ(read_file(root / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(root / "core.pid"));
  }
}

TEST_F(Supervisor, LooseFoldersAreClosedToOthers) {
  script(bin / "quorvane-c", "exit 0");
  script(bin / "quorvane-u", "exec sleep 60");
  fs::create_directories(data / "Logs");
  for (const fs::path &folder : {data, data / "Logs"}) fs::permissions(folder, fs::perms(0777));
  EXPECT_EQ(wait_exit(start("quorvane")), 0);
  for (const fs::path &folder : {data, data / "Logs"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
}

TEST_F(Supervisor, ForwardsAtMostThirtyArguments) {
  script(bin / "quorvane-c", "printf '%s\\n' \"$@\" > \"$STANDIN/core.args\"\nexit 0");
  script(bin / "quorvane-u", "exec sleep 60");
  std::vector<std::string> args;
  for (int i = 1; i <= 35; i++) args.push_back(std::to_string(i));
  EXPECT_EQ(wait_exit(start("quorvane", args)), 0);
  std::vector<std::string> got = read_lines(root / "core.args");
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[1], "1");
  EXPECT_EQ(got[30], "30");
  EXPECT_NE(log().find("Too many args! (=31, max=32)"), std::string::npos) << log();
}

TEST_F(Supervisor, FirstChildToEndDecidesTheExitStatus) {
  struct Case {
    const char *what, *core, *ui;  // ui null: no user-interface program at all
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"core asks for a restart", "exit 42", "exec sleep 60", 42,
       {"Child {core} exited with status 0x2a", "Killing PID {ui} with SIGTERM",
        "PID {ui} terminated with signal 15", "Exiting with status 0x2a"}},
      {"user interface asks for a restart", "exec sleep 60", "exit 42", 42,
       {"Child {ui} exited with status 0x2a", "PID {core} terminated with signal 15"}},
      {"core killed by a signal", "kill -KILL $$", "exec sleep 60", 1,
       {"Child {core} exited with status 0x1", "PID {ui} terminated with signal 15"}},
      {"user interface ends together with the core", "exit 3", "exit 4", -1,
       {"exited with status 0x", "exited with status "}},
      {"no user-interface program", "exec sleep 60", nullptr, 1,
       {"Launching quorvane-u", "Fatal error: execl(): No such file or directory",
        "ERROR: Launching quorvane-u failed with error 1", "terminated with signal 15"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin / "quorvane-u");
    for (const char *f : {"core.pid", "ui.pid"}) fs::remove(root / f);
    fs::remove(log_path());
    if (c.ui) {
      script(bin / "quorvane-c", std::string(core_waits_for_ui) + c.core);
      script(bin / "quorvane-u", std::string(ui_waits_for_core) + c.ui);
    } else {
      script(bin / "quorvane-c", c.core);
    }
    int status = wait_exit(start("quorvane"));
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status);
    } else {
      EXPECT_TRUE(status == 3 || status == 4) << status;
    }
    std::string text = log();
    for (std::string line : c.lines) {
      for (const char *who : {"core", "ui"}) {
        std::string key = std::string("{") + who + "}";
        if (size_t at = line.find(key); at != std::string::npos) line.replace(at, key.size(), pid_of(who));
      }
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

TEST_F(Supervisor, SigtermReachesBothChildren) {
  for (auto [name, who, code] : {std::tuple{"quorvane-c", "core", 3}, std::tuple{"quorvane-u", "ui", 4}})
    script(bin / name, std::string("trap 'echo TERM > \"$STANDIN/") + who + ".term\"; exit " +
                           std::to_string(code) + "' TERM\ntouch \"$STANDIN/" + who +
                           ".ready\"\nsleep 60 & wait");
  pid_t pid = start("quorvane");
  ASSERT_TRUE(wait_file(root / "core.ready"));
  ASSERT_TRUE(wait_file(root / "ui.ready"));
  kill(pid, SIGTERM);
  int status = wait_exit(pid);
  EXPECT_TRUE(status == 3 || status == 4) << status;
  EXPECT_TRUE(fs::exists(root / "core.term"));
  EXPECT_TRUE(fs::exists(root / "ui.term"));
  EXPECT_NE(log().find("Got signal 15, forwarding to children"), std::string::npos) << log();
}

TEST_F(Supervisor, ChildIgnoringSigtermIsKilled) {
  script(bin / "quorvane-c", "until [ -e \"$STANDIN/ui.ready\" ]; do sleep 0.02; done\nexit 5");
  script(bin / "quorvane-u",
         "trap '' TERM\necho $$ > \"$STANDIN/ui.pid\"\ntouch \"$STANDIN/ui.ready\"\nexec sleep 60");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(start("quorvane")), 5);
  // Twenty polls 200 ms apart come before the SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3900));
  EXPECT_NE(log().find("Killing PID " + pid_of("ui") + " with SIGKILL"), std::string::npos) << log();
}

TEST_F(Supervisor, SecondInstanceForksNothingAndAsksTheFirstToComeForward) {
  script(bin / "quorvane-c",
         "echo $$ >> \"$STANDIN/core.starts\"\ntouch \"$STANDIN/core.ready\"\nexec sleep 60");
  script(bin / "quorvane-u",
         "if [ \"$1\" = --activate ]; then echo \"$@\" >> \"$STANDIN/activated\"; exit 0; fi\n"
         "touch \"$STANDIN/ui.ready\"\nexec sleep 60");
  pid_t first = start("quorvane");
  ASSERT_TRUE(wait_file(root / "core.ready"));
  ASSERT_TRUE(wait_file(root / "ui.ready"));

  EXPECT_EQ(wait_exit(start("quorvane", {"second"})), 0);
  EXPECT_EQ(wait_exit(start("quorvane", {"--control-ports", "4001", "quorvane:2002"})), 0);
  EXPECT_EQ(read_lines(root / "activated"),
            (std::vector<std::string>{"--activate", "--activate quorvane:2002"}));
  ASSERT_EQ(read_lines(root / "core.starts").size(), 1u);
  EXPECT_TRUE(alive(first));

  // The core holds only its standard descriptors: nothing the supervisor
  // opened or inherited leaks into it, the lock included.
  std::string core = read_lines(root / "core.starts")[0];
  // The stand-in has become sleep: the shell's own descriptors are gone.
  ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + core + "/comm") == "sleep\n"; }, std::chrono::seconds(60),
                         std::chrono::milliseconds(10)));
  std::vector<std::string> fds;
  for (const auto &entry : fs::directory_iterator("/proc/" + core + "/fd"))
    fds.push_back(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string());
  std::sort(fds.begin(), fds.end());
  ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  EXPECT_EQ(fds[0], "0 /dev/null");
}

// A supervisor killed outright takes its children with it, and nothing of
// the old run keeps the next one from starting.
TEST_F(Supervisor, ChildrenEndWithAKilledSupervisorAndTheNextStartsAfresh) {
  script(bin / "quorvane-c",
         "echo $$ >> \"$STANDIN/core.starts\"\n"
         // A grandchild of the core must not hold the lock either.
         "sleep 60 &\necho $! > \"$STANDIN/grandchild.pid\"\n"
         "touch \"$STANDIN/core.ready\"\nexec sleep 60");
  script(bin / "quorvane-u",
         "if [ \"$1\" = --activate ]; then echo \"$@\" >> \"$STANDIN/activated\"; exit 0; fi\n"
         "echo $$ >> \"$STANDIN/ui.starts\"\ntouch \"$STANDIN/ui.ready\"\nexec sleep 60");
  rlimit no_core = {0, 0};  // the crash stands in for a real one; no core file is wanted
  setrlimit(RLIMIT_CORE, &no_core);
  for (int signal_number : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal_number));
    for (const char *f : {"core.ready", "ui.ready"}) fs::remove(root / f);
    pid_t supervisor = start("quorvane");
    ASSERT_TRUE(wait_file(root / "core.ready"));
    ASSERT_TRUE(wait_file(root / "ui.ready"));
    pid_t core = std::stoi(read_lines(root / "core.starts").back());
    pid_t ui = std::stoi(read_lines(root / "ui.starts").back());
    pid_t grandchild = std::stoi(read_file(root / "grandchild.pid"));
    kill(supervisor, signal_number);
    // A crash may pass through the runtime's fatal-signal handler first.
    EXPECT_NE(wait_exit(supervisor), 0);
    // This test is the subreaper: the orphans come back to it, and alive() reaps them.
    EXPECT_TRUE(wait_until([&] { return !alive(core) && !alive(ui); }, std::chrono::seconds(2)));

    pid_t next = start("quorvane");
    ASSERT_TRUE(wait_until([&] { return read_lines(root / "core.starts").size() == 2; })) << log();
    EXPECT_FALSE(fs::exists(root / "activated"));
    kill(next, SIGTERM);
    wait_exit(next);
    fs::remove(root / "core.starts");
    fs::remove(root / "ui.starts");
    kill(grandchild, SIGKILL);
  }
}

TEST_F(Supervisor, RefusesARunTimeFolderOthersCanEnter) {
  script(bin / "quorvane-c", "touch \"$STANDIN/core.started\"");
  script(bin / "quorvane-u", "touch \"$STANDIN/ui.started\"");
  fs::create_directory(root / "run/quorvane");
  fs::permissions(root / "run/quorvane", fs::perms(0755));
  EXPECT_EQ(wait_exit(start("quorvane")), 1);
  EXPECT_NE(read_file(root / "out.txt").find("Fatal error: no private run-time folder!"), std::string::npos)
      << read_file(root / "out.txt");
  EXPECT_FALSE(fs::exists(root / "core.started"));
  EXPECT_FALSE(fs::exists(root / "ui.started"));
}

TEST_F(Supervisor, LogRotatesAtOneMebibyteKeepingThreeOldFiles) {
  script(bin / "quorvane-c",
         "python3 -c 'import sys\nfor i in range(20000): sys.stdout.write(\"y\" * 200 + \"\\n\")'\nexit 0");
  script(bin / "quorvane-u", "exec sleep 60");
  EXPECT_EQ(wait_exit(start("quorvane")), 0);
  for (const char *name : {"bm_log.1.txt", "bm_log.2.txt", "bm_log.3.txt"}) {
    fs::path old = data / "Logs" / name;
    ASSERT_TRUE(fs::exists(old)) << name;
    EXPECT_GE(fs::file_size(old), 1048576u);
    EXPECT_LT(fs::file_size(old), 1048576u + 1024);
  }
  EXPECT_FALSE(fs::exists(data / "Logs/bm_log.4.txt"));
  EXPECT_LT(fs::file_size(log_path()), 1048576u + 1024);
}

}  // namespace
