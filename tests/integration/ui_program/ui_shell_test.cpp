// The user interface's process shell run whole: its log set-up with
// rotation and the exits it takes when the log cannot be made, one
// instance per user with the real supervisor and with socat as caller,
// and the windows it switches between beside the real core.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_session.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

class UiShell : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    // The user interface holds the chat page.
    web_engine_test_environment();
    for (const char *program : {"quorvane", "quorvane-c", "quorvane-u"}) install(program);
    logs = data / "Logs";
  }
  std::string ui_log() const { return read_file(logs / "ui_log.txt"); }
  bool logged(const std::string &text, int seconds = 60) {
    return wait_until([&] { return ui_log().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                      std::chrono::milliseconds(50));
  }
  // The program alone on the offscreen platform, pointed at a port where no
  // core listens; ended once its first line is written.
  int run_until_started(const std::vector<std::string> &args = {}) {
    extra_environment = {"QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> all = {"quorvane-u", "--control-port", std::to_string(free_tcp_port())};
    all.insert(all.end(), args.begin(), args.end());
    pid_t ui = start("quorvane-u", all);
    auto started = [&] {
      return (ui_log() + read_file(root / "out.txt")).find("quorvane-u starting") != std::string::npos;
    };
    bool up = wait_until([&] { return started() || !alive(ui); },
                         std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (alive(ui)) kill(ui, SIGTERM);
    EXPECT_TRUE(up) << "never started";
    return wait_exit(ui);
  }
  void fill(const fs::path &file, size_t bytes, char c) {
    fs::create_directories(file.parent_path());
    write_file(file, std::string(bytes, c));
  }
  // A screenshot of the whole display by ffmpeg's X grabber.
  void screenshot(const std::string &name) {
    fs::path out = UiSession::screens("UiShell") / (name + ".png");
    std::string dummy;
    test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
              getenv("DISPLAY"), "-frames:v", "1", out.string()},
             &dummy);
    EXPECT_TRUE(fs::exists(out)) << dummy;
  }
  fs::path logs;
};

// The current log is moved on only when it is above 3,000,000 bytes; the
// older ones move one place down and the fifth goes.
TEST_F(UiShell, TheLogRotatesAboveThreeMillionBytes) {
  struct Row {
    size_t size;
    std::vector<int> present;  // older logs there before the start
    bool rotates;
  } rows[] = {
      {3000000, {1, 2, 3, 4}, false},
      {3000001, {}, true},
      {3000001, {1, 2, 3, 4}, true},
      {3000001, {1, 2, 4}, true},
  };
  for (const Row &row : rows) {
    fs::remove_all(logs);
    fill(logs / "ui_log.txt", row.size, 'c');
    for (int n : row.present) fill(logs / ("ui_log." + std::to_string(n) + ".txt"), n, char('0' + n));
    EXPECT_EQ(run_until_started(), 0) << read_file(root / "out.txt");
    std::string out = read_file(root / "out.txt");
    auto size_of = [&](int n) -> long long {
      fs::path p = logs / (n == 0 ? std::string("ui_log.txt") : "ui_log." + std::to_string(n) + ".txt");
      return fs::exists(p) ? static_cast<long long>(fs::file_size(p)) : -1;
    };
    if (!row.rotates) {
      EXPECT_NE(out.find("File size insufficient to rotate logs"), std::string::npos) << out;
      EXPECT_GT(size_of(0), static_cast<long long>(row.size));
      for (int n : row.present) EXPECT_EQ(size_of(n), n);
      continue;
    }
    EXPECT_EQ(size_of(1), static_cast<long long>(row.size)) << out;
    EXPECT_LT(size_of(0), 100000) << "a fresh log";
    bool had[5] = {};
    for (int n : row.present) had[n] = true;
    for (int n = 1; n <= 3; n++) EXPECT_EQ(size_of(n + 1), had[n] ? n : (n + 1 == 4 && had[4] ? 4 : -1)) << n;
    if (row.present.empty()) {
      size_t missing = 0;
      for (size_t at = 0; (at = out.find(" doesn't exist", at)) != std::string::npos; at++) missing++;
      EXPECT_EQ(missing, 3u) << out;
    }
    fs::remove(root / "out.txt");
  }
}

// Every way the log cannot be made ends the program with 43 and says why;
// as root, permissions stop nothing, so each folder or file is made
// impossible by something else standing in its place.
TEST_F(UiShell, ALogThatCannotBeMadeEndsWithFortyThree) {
  struct Row {
    const char *name;
    std::function<void()> plant;
    const char *said;
  } rows[] = {
      {"Logs is a file", [&] { fill(logs, 1, 'x'); }, "Failed to create log directory. Exiting"},
      {"ui_log.txt is a folder", [&] { fs::create_directories(logs / "ui_log.txt"); }, "Failed to open log file. Exiting"},
      {"ui_log.txt is a link", [&] {
         fs::create_directories(logs);
         fs::create_symlink("/nonexistent/elsewhere", logs / "ui_log.txt");
       }, "Failed to open log file. Exiting"},
      {"the oldest log cannot go", [&] {
         fill(logs / "ui_log.txt", 3000001, 'c');
         fill(logs / "ui_log.3.txt", 3, '3');
         fs::create_directories(logs / "ui_log.4.txt" / "kept");
       }, "Error renaming "},
  };
  for (const Row &row : rows) {
    fs::remove_all(data);
    fs::remove(root / "out.txt");
    row.plant();
    extra_environment = {"QT_QPA_PLATFORM=offscreen"};
    pid_t ui = start("quorvane-u", {"--control-port", std::to_string(free_tcp_port())});
    EXPECT_EQ(wait_exit(ui), 43) << row.name;
    EXPECT_NE(read_file(root / "out.txt").find(row.said), std::string::npos) << row.name << read_file(root / "out.txt");
  }
  // With the log to standard error nothing is made.
  fs::remove_all(data);
  fs::remove(root / "out.txt");
  EXPECT_EQ(run_until_started({"--log-to-stderr"}), 0);
  EXPECT_FALSE(fs::exists(logs));
  std::string out = read_file(root / "out.txt");
  EXPECT_NE(out.find("Logging to StdErr"), std::string::npos) << out;
  EXPECT_NE(out.find("quorvane-u starting"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(data / "ocr_reason.txt"));
}

// The instance socket refuses what is not one line of "activate", and
// callers of another uid; the running program lives on.
TEST_F(UiShell, TheInstanceSocketRefusesMalformedLinesAndOtherUsers) {
  extra_environment = {"QT_QPA_PLATFORM=offscreen"};
  pid_t ui = start("quorvane-u", {"--control-port", std::to_string(free_tcp_port())});
  ASSERT_TRUE(logged("Listening for activations on ")) << ui_log();
  fs::path sock = root / "run/quorvane/ui.sock";
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto ask = [&](const std::string &bytes, const std::vector<std::string> &prefix = {}) {
    fs::path input = root / "line.bin";
    write_file(input, bytes);
    // From standard input: an OPEN address would also take the answer.
    std::vector<std::string> cmd = prefix;
    for (const char *a : {"sh", "-c", "exec socat -t 3 - UNIX-CONNECT:\"$0\" < \"$1\""}) cmd.push_back(a);
    cmd.push_back(sock.string());
    cmd.push_back(input.string());
    std::string out;
    test_run(cmd, &out);
    return out;
  };
  EXPECT_EQ(ask("activate\n"), "ok\n");
  EXPECT_EQ(ask("activate\tquorvane://meet.example/2002?pin=4321\n"), "ok\n");
  struct Row {
    const char *name;
    std::string bytes;
  } refused[] = {
      {"5 KiB line", "activate\t" + std::string(5 * 1024, 'a') + "\n"},
      {"a NUL", std::string("activate\0x\n", 11)},
      {"no newline", "activate"},
      {"unknown verb", "quit\n"},
      {"two lines", "activate\nactivate\n"},
  };
  for (const Row &row : refused) {
    EXPECT_NE(ask(row.bytes), "ok\n") << row.name;
    EXPECT_TRUE(alive(ui)) << row.name;
  }
  EXPECT_EQ(ui_log().find("4321"), std::string::npos) << "the log has scheme and host only";
  // Another user reaches the socket only if the folder lets it; make it
  // reachable to see the uid check itself refuse.
  fs::permissions(root, fs::perms::all, fs::perm_options::add);
  for (const fs::path &p : {root / "run", root / "run/quorvane", sock})
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  EXPECT_NE(ask("activate\n", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "ok\n");
  EXPECT_TRUE(logged("Refused an activation from uid 65534", 10)) << ui_log();
  EXPECT_EQ(ask("activate\n"), "ok\n");
  kill(ui, SIGTERM);
  EXPECT_EQ(wait_exit(ui), 0);
  EXPECT_FALSE(fs::exists(sock)) << "removed at the end";
}

// Another user's program on the core's port is no core of ours: the
// start-up window says the core is unavailable and the log says why.
TEST_F(UiShell, AnotherUsersListenerOnTheCoresPortIsNoCore) {
  int port = free_tcp_port();
  test_process foreign({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat",
                        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"});
  std::string out;
  ASSERT_TRUE(wait_until([&] { return test_run({"sh", "-c", "ss -ltn | grep -q ':" + std::to_string(port) + " '"}, &out); },
                         std::chrono::seconds(10), std::chrono::milliseconds(50)));
  extra_environment = {"QT_QPA_PLATFORM=offscreen"};
  pid_t ui = start("quorvane-u", {"--control-port", std::to_string(port)});
  EXPECT_TRUE(logged("belongs to another user's program: the core is unavailable")) << ui_log();
  EXPECT_EQ(ui_log().find("Window startup => "), std::string::npos);
  kill(ui, SIGTERM);
  EXPECT_EQ(wait_exit(ui), 0);
}

// A socket left by a program that died is taken over; one that answers is not.
TEST_F(UiShell, AStaleSocketIsReplacedOnlyWhenNothingAnswers) {
  extra_environment = {"QT_QPA_PLATFORM=offscreen"};
  fs::create_directories(root / "run/quorvane");
  fs::permissions(root / "run/quorvane", fs::perms::owner_all, fs::perm_options::replace);
  fs::path sock = root / "run/quorvane/ui.sock";
  pid_t stale = start("quorvane-u", {"--control-port", std::to_string(free_tcp_port())});
  ASSERT_TRUE(logged("Listening for activations on ")) << ui_log();
  kill(stale, SIGKILL);
  wait_exit(stale);
  ASSERT_TRUE(fs::exists(sock));
  pid_t ui = start("quorvane-u", {"--control-port", std::to_string(free_tcp_port())});
  ASSERT_TRUE(wait_until(
      [&] {
        std::string log = ui_log();
        size_t first = log.find("Listening for activations on ");
        return first != std::string::npos && log.find("Listening for activations on ", first + 1) != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << ui_log();
  EXPECT_EQ(wait_exit(start("quorvane-u", {"--activate"})), 0);
  kill(ui, SIGTERM);
  EXPECT_EQ(wait_exit(ui), 0);
}

// In front of a core with no stored sign-in (and no signalling address
// given, which would skip the sign-in), the start-up window gives way to
// the sign-in window on the e-mail page.
TEST_F(UiShell, WithoutAStoredSignInTheStartUpWindowGivesWayToTheEmailPage) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  extra_environment.clear();
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  int api = 0;
  std::vector<std::string> core_options = service_options_without_pbx(&api);
  ASSERT_NE(api, 0);
  pid_t ui = start("quorvane-u", {"--control-port", std::to_string(api)});
  ASSERT_TRUE(logged("Window none => startup", 90)) << read_file(root / "out.txt");
  // The start-up window waits for the core, started only once it shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot("startup_before_signin");
  pid_t core = start("quorvane-c", core_options);
  ASSERT_TRUE(logged("Window startup => signin", 90)) << ui_log() << read_file(root / "out.txt");
  std::string log = ui_log();
  EXPECT_NE(log.find("Got PROVISIONING_PASTA_PAGE_EMAIL when not in PASTA flow"), std::string::npos) << log;
  EXPECT_EQ(log.find("=> main"), std::string::npos) << log;
  // The first page shows at once, without a slide.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot("signin_email");
  for (pid_t pid : {ui, core}) {
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

// make run in a desktop session: the start-up window, then the main window
// once the core reports the stored sign-in; a second supervisor brings the
// window to the front and exits 0, while the log keeps its file. With no
// user interface running, the hand-over ends with 1.
TEST_F(UiShell, MakeRunShowsStartUpThenMainAndASecondStartComesToTheFront) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzshell0", "10.205.0.2/24", "10.205.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  // The fixture's run-time folder for every program: a shell keeps only
  // one of two values, so the session's must not be there too.
  extra_environment.clear();
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  EXPECT_EQ(wait_exit(start("quorvane-u", {"--activate"})), 1) << "nothing runs yet";
  int api = free_tcp_port();
  std::string ports = std::to_string(api) + "," + std::to_string(free_tcp_port());
  // On loopback: a network namespace of make run's own would reach the
  // session's display only by its socket file, which other tests' displays
  // of the same number replace.
  script(bin / "make-run", "exec setsid env QZ_RUN_NETWORK=loopback QZ_RUN_DATA=\"$XDG_DATA_HOME\" QZ_RUN_BIN='" +
                           bin.string() + "' '" QZ_SOURCE_DIR "/scripts/run' --control-ports " + ports);
  pid_t run = start("make-run");
  ASSERT_TRUE(logged("Window none => startup", 90)) << read_file(root / "out.txt");
  screenshot("startup");
  ASSERT_TRUE(logged("Window startup => main", 90)) << ui_log() << read_file(root / "out.txt");
  ASSERT_TRUE(logged("Main view ready", 60)) << ui_log();
  std::string log = ui_log();
  EXPECT_LT(log.find("Window startup => main"), log.find("Main view ready"));
  EXPECT_NE(log.find("NEW INSTANCE OF APPLICATION - v"), std::string::npos) << log;
  EXPECT_NE(read_file(root / "out.txt").find("signed in as the stand-in's user"), std::string::npos);
  // The main window asks the core for the last open tab as it comes up.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string now = ui_log();
        return now.find("Opening app with the ") != std::string::npos ||
               now.find("defaulting to meetings tab") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << ui_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot("main");

  // Another window takes the focus; the second start gives it back.
  std::string out;
  test_run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"}, &out);
  ASSERT_FALSE(out.empty());
  std::string ours = out.substr(0, out.find('\n'));
  pid_t other = start("quorvane-u", {"--activate"});
  EXPECT_EQ(wait_exit(other), 0);
  struct stat before;
  ASSERT_EQ(stat((logs / "ui_log.txt").c_str(), &before), 0);
  test_run({"xdotool", "windowminimize", ours}, &out);
  EXPECT_EQ(wait_exit(start("quorvane", {"--control-ports", ports})), 0) << read_file(root / "out.txt");
  auto active = [&] {
    test_run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, &out);
    size_t at = out.find("# 0x");
    return at == std::string::npos ? 0ul : std::stoul(out.substr(at + 2), nullptr, 16);
  };
  EXPECT_TRUE(wait_until([&] { return active() == std::stoul(ours); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(100)))
      << out << " ours " << ours;
  struct stat after;
  ASSERT_EQ(stat((logs / "ui_log.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the second start wrote no log of its own";
  // Nor did it truncate or start the running one's: that only grew, and
  // holds one start.
  EXPECT_GE(after.st_size, before.st_size);
  log = ui_log();
  EXPECT_EQ(log.find("NEW INSTANCE OF APPLICATION"), log.rfind("NEW INSTANCE OF APPLICATION")) << log;
  EXPECT_TRUE(logged("Activation")) << ui_log();
  screenshot("activated");
  kill(-run, SIGINT);
  EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt");
  EXPECT_NE(ui_log().find("quorvane-u ends with status 0"), std::string::npos);
}

}  // namespace
