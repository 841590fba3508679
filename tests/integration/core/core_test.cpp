// The core run as a whole process, from outside.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_fixture.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// Tests start the installed binary, wait for a log line or its exit, and then read two places:
// out.txt for the captured output and phone_log.txt for the core's own log. Where a test runs the
// core several times, it removes what the previous run left before starting again.
class Core : public ProcessFixture {
 protected:
  void SetUp() override {
    // The base class prepares the test's folders first; the binary is then installed anew for each
    // test.
    ProcessFixture::SetUp();
    install("quorvane-c");
  }
  fs::path log_path() const { return data / "Logs/phone_log.txt"; }
  // Reads the file afresh on each call, which is what lets wait_log() see new lines while it
  // polls.
  std::string log() const { return read_file(log_path()); }
  // Waits until the log holds the text; fails the test after 60 s.
  bool wait_log(const std::string &text) {
    if (wait_until([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(60),
                   std::chrono::milliseconds(10)))
      return true;
    // Records the failure together with the whole log but does not stop the test; callers wrap
    // wait_log() in ASSERT_TRUE for that.
    ADD_FAILURE() << "never logged: " << text << "\n" << log();
    return false;
  }
  // The last start-up line before the phone loop runs; signals are handled by then.
  static constexpr const char *started = "build_stamp: 2.20.45 (136821)";
};

TEST_F(Core, VersionPrintsTheStampAndTouchesNothing) {
  pid_t pid = start("quorvane-c", {"--version"});
  EXPECT_EQ(wait_exit(pid), 0);
  std::string out = read_file(root / "out.txt");
  // "Version quorvane 2.20.45 (136821) (YYYY-MM-DD) <builder>", one line.
  const std::string head = "Version quorvane 2.20.45 (136821) (";
  // Stops the test on short output, since the substr() calls and the indexing of the date below
  // rely on at least this many characters.
  ASSERT_GT(out.size(), head.size() + 14) << out;
  EXPECT_EQ(out.substr(0, head.size()), head);
  std::string date = out.substr(head.size(), 10);
  // These are the digit positions of YYYY-MM-DD; the two left out, 4 and 7, must be hyphens and
  // are checked together in the next statement.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) EXPECT_TRUE(isdigit(date[i])) << date;
  EXPECT_EQ(date.substr(4, 1) + date.substr(7, 1), "--");
  EXPECT_EQ(out.substr(head.size() + 10, 2), ") ");
  // The first newline must also be the last character, which proves that there is exactly one line
  // and that it is terminated.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_FALSE(fs::exists(root / "data/Quorvane"));
}

TEST_F(Core, VersionOpensNoSocketAndCreatesNoFile) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  // The tool is copied beside the core so that start() can run it by name like the other programs.
  fs::copy_file("/usr/bin/strace", bin / "strace");
  // Follows child processes as well and records only these four calls. strace ends with the traced
  // program's exit code, so the check for 0 still speaks for the core.
  pid_t pid = start("strace", {"-f", "-o", (root / "trace.txt").string(), "-e", "trace=socket,connect,bind,openat",
                               (bin / "quorvane-c").string(), "--version"});
  EXPECT_EQ(wait_exit(pid), 0);
  std::string trace = read_file(root / "trace.txt");
  ASSERT_NE(trace.find("openat("), std::string::npos) << trace;  // the trace did run
  EXPECT_EQ(trace.find("socket("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("connect("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("O_CREAT"), std::string::npos) << trace;
}

TEST_F(Core, HelpListsEveryOptionWithHyphens) {
  pid_t pid = start("quorvane-c", {"--help"});
  EXPECT_EQ(wait_exit(pid), 0);
  std::string out = read_file(root / "out.txt");
  // The space before the hyphens and the space or newline after the name force a whole match:
  // "debug" is not satisfied by "--remote-debug" or by a longer name that begins with it.
  for (const char *name : {"skip-upgrade", "force-upgrade", "imitate-current", "http-ip", "pbx-ip", "bind-ip",
                           "portal-url", "show-debug-info", "debug", "remote-debug", "enable-vm-audio", "mac-address",
                           "serial-number", "blue-screen", "stbc-ip", "version", "log-to-stderr", "developer",
                           "disable-watchdog", "ocr-upload", "ocr-zip", "help"})
    EXPECT_TRUE(out.find(std::string(" --") + name + " ") != std::string::npos ||
                out.find(std::string(" --") + name + "\n") != std::string::npos)
        << name << "\n" << out;
  // The same option spelled with an underscore must not appear in the help.
  EXPECT_EQ(out.find("skip_upgrade"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "data/Quorvane"));
  // Every option sits under one of the four headings, in order of name,
  // and says what it does.
  std::istringstream lines(out);
  std::vector<std::string> headings, names;
  std::string line, previous;
  // previous is updated after each pass, so the body can tell whether the line before was an
  // option.
  for (; std::getline(lines, line); previous = line) {
    // A heading starts in the first column and ends with a colon. The test for an empty line comes
    // first because back() needs a character.
    if (!line.empty() && line.back() == ':' && line[0] != ' ') {
      headings.push_back(line);
      // Order is required only within a heading, so the comparison starts over here.
      names.clear();
    } else if (line.rfind(" --", 0) == 0) {
      // Takes the text between " --" and the next space. Without a space the length becomes huge
      // and substr() stops at the line's end, so " --help" still gives "help".
      std::string name = line.substr(3, line.find(' ', 3) - 3);
      // The strict comparison rejects a name listed twice under one heading as well as one out of
      // order.
      EXPECT_TRUE(names.empty() || names.back() < name) << name << " after " << names.back();
      names.push_back(name);
    } else if (previous.rfind(" --", 0) == 0) {
      // The line after an option must be its description: indented, and not blank. An empty line
      // gives npos, which passes this check but fails the next.
      EXPECT_GT(line.find_first_not_of(' '), 0u);
      EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << previous << " has no description";
    }
  }
  // The first entry is the title of the whole list; the four groups follow in this fixed order.
  EXPECT_EQ(headings, (std::vector<std::string>{"Supported command-line arguments:", "Service and network:", "Media:",
                                                "Logging and debugging:", "Developer:"}))
      << out;
  // An option nothing reads any more still tells what it was for.
  EXPECT_NE(out.find("Don't use the VM/RS as the speakerphone in video calls"), std::string::npos) << out;
}

TEST_F(Core, BadOptionsEndWithCodeTwoAndSayWhy) {
  // Each case pairs a command line with text its error message must contain. Some values probe
  // number parsing: 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--no-such-option"}, "unrecognized option '--no-such-option'"},
      {{"--debug"}, "option '--debug' requires an argument"},
      {{"-x"}, "invalid option -- 'x'"},
      {{"--pbx-ip", "1.2.3"}, "Error parsing option 'pbx-ip' with value '1.2.3'."},
      {{"--http-ip=256.1.1.1"}, "Error parsing option 'http-ip' with value '256.1.1.1'."},
      {{"--pbx-ip", "4294967297.0.0.1"}, "Error parsing option 'pbx-ip' with value '4294967297.0.0.1'."},
      {{"--debug", "ALL=-1,=,=="}, "Error parsing option 'debug' with value 'ALL=-1,=,=='."},
      {{"--remote-debug", "ALL=99999999999999999999"},
       "Error parsing option 'remote-debug' with value 'ALL=99999999999999999999'."},
      {{"--control-ports", "abc"}, "'control-ports': value 'abc' is not a comma-separated list of ports"},
      {{"--control-ports", "99999,1"}, "'control-ports': value '99999,1' is not a comma-separated list of ports"},
      {{"--control-ports", "0,0"}, "'control-ports': value '0,0' is not a comma-separated list of ports"},
      {{"--control-ports", "5000,"}, "'control-ports': value '5000,' is not a comma-separated list of ports"},
      {{"--rtp-mtu", "-5"}, "'rtp-mtu': value '-5' out of allowed range [64,65507]"},
      {{"stray"}, "quorvane-c: unexpected argument 'stray'"},
      // Only the supervisor's bare name, and only first, is no mistake.
      {{"--pbx-ip", "127.0.0.2", "quorvane-c"}, "quorvane-c: unexpected argument 'quorvane-c'"},
  };
  for (const Case &c : cases) {
    // Removes the previous case's output so that an old message cannot satisfy this one.
    fs::remove(root / "out.txt");
    EXPECT_EQ(wait_exit(start("quorvane-c", c.args)), 2) << c.args[0];
    std::string err = read_file(root / "out.txt");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // None of the refused command lines may have got as far as opening the log.
  EXPECT_FALSE(fs::exists(log_path()));
}

// The host of an address option's value: a bare host, host:port or a URL.
static std::string loopback_host(std::string value) {
  if (auto scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  return value.substr(0, value.find_first_of(":/"));
}

// Every option that names a service's address gets a loopback value from
// the fixture, so no whole-process test reaches a built-in address.
TEST_F(Core, EveryServiceAddressOptionIsGivenALoopbackValue) {
  // A flat argument list in which an option's value follows its name.
  std::vector<std::string> given = service_options();
  EXPECT_EQ(wait_exit(start("quorvane-c", {"--help"})), 0);
  std::istringstream help(read_file(root / "out.txt"));
  std::set<std::string> addresses;
  for (std::string line; std::getline(help, line);) {
    if (line.rfind(" --", 0) != 0) continue;
    std::string name = line.substr(3, line.find(' ', 3) - 3);
    // Address options are recognised by how their names end, so a new one in the help is covered
    // without a change here, provided that it keeps to these endings.
    for (const char *kind : {"-ip", "-url", "-server", "bind-address", "-ports"})
      if (name.ends_with(kind)) addresses.insert(name);
  }
  // Guards against an empty check: if the help changed its layout and no names were found, the
  // loop below would pass without testing anything.
  EXPECT_TRUE(addresses.count("pbx-ip") && addresses.count("portal-url"));
  for (const std::string &name : addresses) {
    auto at = std::find(given.begin(), given.end(), "--" + name);
    ASSERT_NE(at, given.end()) << name;
    // at[1] is read below, so the name must not be the last element of the list.
    ASSERT_NE(at + 1, given.end()) << name;
    // A port option has no host to compare. It must instead hold a comma-separated list that
    // avoids 23456 and 23457.
    if (name.ends_with("-ports"))
      EXPECT_TRUE(at[1].find(',') != std::string::npos && at[1].find("23456") == std::string::npos &&
                  at[1].find("23457") == std::string::npos)
          << name << " " << at[1];
    else
      EXPECT_EQ(loopback_host(at[1]), "127.0.0.1") << name << " " << at[1];
  }
}

TEST_F(Core, SignalEndsTheProcessCleanlyAtTheNextStep) {
  struct Case {
    int signal;
    const char *line;
  } cases[] = {{SIGTERM, "Received signal 15"}, {SIGINT, "Received signal 2"}};
  for (const Case &c : cases) {
    // Clears the log and the output of the previous signal's run, whose lines would otherwise
    // satisfy the wait and the checks.
    fs::remove_all(root / "data/Quorvane");
    fs::remove(root / "out.txt");
    pid_t pid = start("quorvane-c", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"});
    // A signal sent before this line is logged could arrive before its handler is in place and
    // simply kill the process.
    ASSERT_TRUE(wait_log(started));
    EXPECT_TRUE(alive(pid));
    kill(pid, c.signal);
    // Exit code 0 shows that the core handled the signal and left by its normal path; death by the
    // signal itself would give another result.
    EXPECT_EQ(wait_exit(pid), 0) << c.line;
    std::string text = log();
    EXPECT_NE(text.find("****************** GUI log started ******************"), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("Remote debug started."), std::string::npos) << text;
    EXPECT_NE(text.find("Exit called in thread 'main_thread'"), std::string::npos) << text;
    // Standard error is closed before the file log's first line.
    std::string err = read_file(root / "out.txt");
    EXPECT_EQ(err.find("GUI log started"), std::string::npos) << err;
    EXPECT_EQ(err.find("Received signal"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR: "), std::string::npos) << err;  // no sanitizer report either
  }
}

TEST_F(Core, FileSizeLimitFailsWritesInsteadOfEndingTheProcess) {
  // Room for the client key and certificate, not for the stores or the log:
  // start-up alone logs about twice as much, and the stores fall back to memory.
  constexpr long limit = 4096;
  pid_t pid = start_with_file_limit("quorvane-c", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"}, limit);
  // A log grown to the limit shows that the core has reached the point where further writes fail.
  ASSERT_TRUE(wait_file_size(log_path(), limit));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // more lines meet the limit
  // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process, so
  // being alive here means that the core withstood it.
  EXPECT_TRUE(alive(pid));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// As root no mode keeps a folder from being written: a file stands in its place.
TEST_F(Core, UnwritableLogEndsStartUpWithCodeOne) {
  // The three cases block the path at successive depths: the data folder, the log folder inside
  // it, and the log file itself.
  struct Case {
    const char *what;
    fs::path file;
  } cases[] = {
      {"a file in place of the data folder", data},
      {"a file in place of the log folder", data / "Logs"},
      {"a link in place of the log file", data / "Logs/phone_log.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "data/Quorvane");
    fs::remove(root / "out.txt");
    write_file(root / "elsewhere", "keep");
    // Creates only what lies above the blocked path, so that the obstacle can stand in its place.
    fs::create_directories(c.file.parent_path());
    // Only the log file case uses a link, and it points to a file with known content.
    if (c.file.filename() == "phone_log.txt")
      fs::create_symlink(root / "elsewhere", c.file);
    else
      write_file(c.file, "");
    EXPECT_EQ(wait_exit(start("quorvane-c", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"})), 1);
    EXPECT_NE(read_file(root / "out.txt").find("Failed to start logging"), std::string::npos)
        << read_file(root / "out.txt");
    // The content must survive, which shows that the core did not write its log through the link.
    EXPECT_EQ(read_file(root / "elsewhere"), "keep");
  }
}

TEST_F(Core, FullDataFolderEndsStartUpWithCodeOne) {
  // A small file system, filled, in a mount namespace of the core's own.
  fs::copy_file("/usr/bin/unshare", bin / "unshare");
  // The first argument is the folder to mount over and the rest is the command. dd is expected to
  // stop when the space runs out, so its result is ignored. The final exec makes the command's
  // exit code the one the test sees, while 99 marks a failed mount.
  script(bin / "full",
         "mount -t tmpfs -o size=16k tmpfs \"$1\" || exit 99\n"
         "dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null\n"
         "shift\nexec \"$@\"");
  // The mount needs an existing folder to cover.
  fs::create_directories(data);
  // A trial run with /bin/true finds out whether namespaces and mounts are allowed here, so that a
  // restricted machine skips the test instead of blaming the core.
  if (wait_exit(start("unshare", {"-m", (bin / "full").string(), data.string(), "/bin/true"})) != 0)
    GTEST_SKIP() << "no mount namespace here: " << read_file(root / "out.txt");
  fs::remove(root / "out.txt");
  EXPECT_EQ(wait_exit(start("unshare", {"-m", (bin / "full").string(), data.string(), (bin / "quorvane-c").string(),
                                        "--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"})),
            1);
  EXPECT_NE(read_file(root / "out.txt").find("Failed to start logging"), std::string::npos)
      << read_file(root / "out.txt");
}

TEST_F(Core, LooseFoldersAreClosedToOthers) {
  fs::create_directories(data / "Logs");
  // Sets the mode explicitly, because the process's umask would narrow what create_directories()
  // grants.
  for (const fs::path &folder : {data, data / "Logs"}) fs::permissions(folder, fs::perms(0777));
  pid_t pid = start("quorvane-c", {"--pbx-ip", "127.0.0.1", "--http-ip", "127.0.0.1"});
  // By this line the core has opened its log inside these folders, so their modes can be examined
  // while it still runs.
  ASSERT_TRUE(wait_log(started));
  for (const fs::path &folder : {data, data / "Logs"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(Core, LogToStderrKeepsStandardErrorOpen) {
  pid_t pid = start("quorvane-c", {"--log-to-stderr"});
  ASSERT_TRUE(wait_log(started));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = read_file(root / "out.txt");
  // The counterpart of the signal test, where these same lines must be missing from standard
  // error.
  EXPECT_NE(err.find("GUI log started"), std::string::npos) << err;
  EXPECT_NE(err.find("Received signal 15"), std::string::npos) << err;
}

TEST_F(Core, DebugOptionLowersEveryTag) {
  // TAG stays at info only so that the test can see start-up pass.
  pid_t pid = start("quorvane-c", {"--debug", "ALL=2,TAG=3"});
  ASSERT_TRUE(wait_log(started));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string text = log();
  // The signal's line must still be written at level 2, which shows that the option quietens the
  // log without switching it off.
  EXPECT_NE(text.find("Received signal 15"), std::string::npos) << text;
  // Sample information lines that a start at level 2 must leave out.
  for (const char *info : {"GUI log started", "Ploop created successfully", "Thread init for DEMAND"})
    EXPECT_EQ(text.find(info), std::string::npos) << info;
}

TEST_F(Core, DueRebootEndsWithCode42) {
  install("quorvane-c-reboot");
  pid_t pid = start("quorvane-c-reboot");
  // No signal is sent: this build has to end by itself, and the code 42 sets a reboot apart from a
  // normal end or a failure.
  EXPECT_EQ(wait_exit(pid), 42);
  EXPECT_NE(log().find("Rebooting ..."), std::string::npos) << log();
}

TEST_F(Core, StartupFailureRecordsItsReasonAndWaitsForASignal) {
  install("quorvane-c-no-model");
  for (int signal : {SIGTERM, SIGINT}) {
    // Removes the first round's reason file, which would otherwise end the second round's wait at
    // once.
    fs::remove_all(root / "data/Quorvane");
    pid_t pid = start("quorvane-c-no-model");
    ASSERT_TRUE(wait_file(data / "ocr_reason.txt"));
    // The file can exist for a moment before its text is written, so its content is awaited
    // separately.
    wait_until([&] { return !read_file(data / "ocr_reason.txt").empty(); }, std::chrono::seconds(60),
               std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(data / "ocr_reason.txt"), "Startup failure.\n");
    // A process that wrote its reason and then exited would be gone after this pause, and the next
    // check would notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive(pid));
    // Nothing steps any more: the signal itself ends the process.
    kill(pid, signal);
    // The helper reports death by a signal as 128 plus its number: 143 for SIGTERM and 130 for
    // SIGINT.
    EXPECT_EQ(wait_exit(pid), 128 + signal);
    EXPECT_EQ(log().find("Exit called"), std::string::npos) << log();
  }
}

}  // namespace
