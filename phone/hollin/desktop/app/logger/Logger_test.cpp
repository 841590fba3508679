#include "phone/hollin/desktop/app/logger/Logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

}  // namespace
