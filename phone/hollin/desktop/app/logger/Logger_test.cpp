#include "phone/hollin/desktop/app/logger/Logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <signal.h>
#include <sys/wait.h>

#include "phone/hollin/desktop/app/logger/UiCrash.h"
#include "tests/support/self_child.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Logger, LineFormatAndGmtStamp) {
  // 2019-01-10 17:03:54.854 GMT, whatever the local zone says.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(Logger::stamp(1547139834854611LL), "2019-01-10 17:03:54.854");
  // The seconds are kept between lines; a new second, or an older one, is
  // formatted again.
  EXPECT_EQ(Logger::stamp(1547139835000999LL), "2019-01-10 17:03:55.000");
  EXPECT_EQ(Logger::stamp(1547139834099000LL), "2019-01-10 17:03:54.099");
  EXPECT_EQ(Logger::line("2019-01-10 17:03:54.854", Logger::Status::error, "HTTP", "actionCommand(action:body:)",
                         "dial: error (x)"),
            "2019-01-10 17:03:54.854   2             HTTP                    actionCommand(action:body:)  dial: "
            "error (x)\n");
}

TEST(Logger, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  char dir[] = "/tmp/uilog.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  fs::path file = fs::path(dir) / "ui_log.txt";
  ASSERT_TRUE(Logger::shared().open(file));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++)
        Logger::shared().log(Logger::Status::warning, "T", "f", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto &th : threads) th.join();
  Logger::shared().flush();
  std::istringstream in(slurp(file));
  std::string row;
  int next[4] = {};
  int count = 0;
  while (std::getline(in, row)) {
    ASSERT_GT(row.size(), 90u) << row;
    EXPECT_EQ(row.substr(23, 5), "   1 ") << row;
    std::string msg = row.substr(row.rfind("  ") + 2);
    int t = std::stoi(msg.substr(0, msg.find(':')));
    int i = std::stoi(msg.substr(msg.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << row;
    count++;
  }
  EXPECT_EQ(count, 800);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in the log's place is not followed.
  fs::path other = fs::path(dir) / "elsewhere";
  std::ofstream(other) << "keep";
  fs::create_symlink(other, fs::path(dir) / "link.txt");
  EXPECT_FALSE(Logger::shared().open(fs::path(dir) / "link.txt"));
  EXPECT_EQ(slurp(other), "keep");
  fs::remove_all(dir);
}

TEST(Logger, OutsideTextIsClippedAtACharacterBoundary) {
  EXPECT_EQ(clipForLog("short"), "short");
  std::string long_text = std::string(65535, 'a') + "\xC3\xA9" + std::string(10, 'b');
  std::string clipped = clipForLog(long_text);
  EXPECT_EQ(clipped, std::string(65535, 'a') + "... (65547 bytes)");
}

// The line of an error from "mainViewReady()" with a one-character message
// under the tag "APP" is 95 bytes: the widths are fixed.
TEST(Logger, AShortLineIsNinetyFiveBytes) {
  std::string line = Logger::line("2019-01-10 17:03:54.854", Logger::Status::error, "APP", "mainViewReady()", "x");
  EXPECT_EQ(line.size(), 95u);
  EXPECT_EQ(line, "2019-01-10 17:03:54.854   2              APP" + std::string(32, ' ') + "mainViewReady()  x\n");
}

// Wider values than the columns are written whole, the level still in two.
TEST(Logger, AWideTagOrNameIsWrittenWhole) {
  const std::string tag(20, 'T'), function(50, 'f');
  EXPECT_EQ(Logger::line("2019-01-10 17:03:54.854", Logger::Status::info, tag, function, "m"),
            "2019-01-10 17:03:54.854   0  " + tag + "  " + function + "  m\n");
}

// Text from the network can hold line ends and terminal escapes: each
// becomes an escape, so a line stays one line and no line can be forged.
TEST(Logger, ControlCharactersCannotStartALine) {
  struct Row {
    std::string tag, function, message, shown;
  } rows[] = {
      {"IM", "f", "a\nb", "a\\nb"},
      {"IM", "f", "a\r\nb", "a\\r\\nb"},
      {"IM", "f", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"IM", "f", "tab\there", "tab\\there"},
      {"IM", "f", "del\x7f", "del\\x7f"},
      {"I\nM", "f\rg", "m", "m"},
      {"IM", "f", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Row &row : rows) {
    std::string line = Logger::line("2019-01-10 17:03:54.854", Logger::Status::info, row.tag, row.function, row.message);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 1 - row.shown.size(), row.shown.size()), row.shown) << line;
  }
  EXPECT_NE(Logger::line("s", Logger::Status::info, "I\nM", "f\rg", "m").find("I\\nM"), std::string::npos);
}

// The child of the crash test: logs a line, then crashes inside the write
// of the next one while the write's lock is held.
TEST(LoggerCrashChild, CrashesInsideALogWrite) {
  const char *folder = getenv("QZ_LOG_CRASH_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by LoggerCrash only";
  std::atomic<bool> crash{false};
  Logger logger({.afterWrite = [&] {
    if (crash) raise(SIGSEGV);
  }});
  ASSERT_TRUE(logger.setUpLogFile(false, folder));
  logger.log(Logger::Status::info, "TEST", "child", "the last flushed line");
  logger.flush();
  crash = true;
  logger.log(Logger::Status::info, "TEST", "child", "the line being written");
  std::this_thread::sleep_for(std::chrono::seconds(30));
  FAIL() << "no crash";
}

TEST(LoggerCrash, ACrashInsideALogWriteLeavesItsDumpAndReason) {
  char dir[] = "/tmp/uicrash.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string folder = std::string(dir) + "/";
  // The sanitizer's own handler would take the fault first.
  int status = 0;
  std::chrono::steady_clock::duration took{};
  bool ended = run_self_child("LoggerCrashChild.CrashesInsideALogWrite",
                              {"QZ_LOG_CRASH_FOLDER=" + folder, "ASAN_OPTIONS=handle_segv=0:detect_leaks=0"},
                              std::chrono::seconds(20), &status, &took);
  ASSERT_TRUE(ended) << "the crash handler hung";
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(slurp(folder + "ocr_reason.txt"), "UI crash");
  std::string log = slurp(folder + "Logs/ui_log.txt");
  EXPECT_NE(log.find("the last flushed line"), std::string::npos) << log;
  size_t dumps = 0;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".dmp" && entry.file_size() > 0) dumps++;
  EXPECT_EQ(dumps, 1u);
  EXPECT_FALSE(fs::exists(folder + "ocr_reason.txt.tmp"));
  fs::remove_all(dir);
}

}  // namespace
