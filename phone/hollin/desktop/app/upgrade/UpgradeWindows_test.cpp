// The firmware-download window follows the progress the sign-in state
// copies (busy once unpacking); the restart button ends the program with
// 42 after the log has its lines.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/upgrade/UpgradeWindows.h"
#include "tests/support/self_child.h"

namespace {

// QApplication keeps references to argc and argv, so they are static and outlive this call. The
// platform must be set before it is built; offscreen needs no display. The object is built once,
// on the first call, and never deleted.
QApplication &app() {
  static int argc = 1;
  static char name[] = "ui_upgrade_test";
  static char *argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication *a = new QApplication(argc, argv);
  return *a;
}

std::shared_ptr<State> progress(int64_t counter, std::optional<int64_t> percent) {
  auto s = std::make_shared<State>();
  s->setup.counter = counter;
  s->setup.upgradeProgress = percent;
  return s;
}

TEST(UpgradeBar, UnpackingIsBusyAndValuesStayInRange) {
  // Among these rows 101 alone is busy; 100 and 250 both end at a full bar, and -3 at an empty
  // one.
  struct Row {
    int64_t percent;
    bool busy;
    int value;
  } rows[] = {{0, false, 0}, {50, false, 50}, {100, false, 100}, {101, true, 0}, {-3, false, 0}, {250, false, 100}};
  for (const Row &row : rows) {
    UpgradeBarState s = upgradeBarState(row.percent);
    EXPECT_EQ(s.busy, row.busy) << row.percent;
    EXPECT_EQ(s.value, row.value) << row.percent;
  }
}

// 0, 50, 100, then 101: the bar shows each, then turns busy and stays so.
TEST(UpgradeFirmwareWindow, FollowsTheDownloadThenShowsBusy) {
  // Must come first: no QWidget may be built before the QApplication.
  app();
  auto model = std::make_shared<ProvisioningModel>();
  auto vm = ProvisioningViewModel::create(model);
  UpgradeFirmwareController window;
  // The window's weak pointer is still empty here, so progressChanged() returns before it touches
  // the bar.
  model->consumeState(progress(1, 30));
  EXPECT_EQ(window.updateProgressBar->value(), 0) << "no view model yet: nothing changes";
  window.viewModel = vm;
  int counter = 2;
  for (int64_t p : {0, 50, 100}) {
    model->consumeState(progress(counter++, p));
    EXPECT_EQ(window.updateProgressBar->maximum(), 100);
    EXPECT_EQ(window.updateProgressBar->value(), p);
  }
  model->consumeState(progress(counter++, 101));
  EXPECT_EQ(window.updateProgressBar->minimum(), 0);
  EXPECT_EQ(window.updateProgressBar->maximum(), 0) << "busy";
  // A later 60 must not bring the percentage back: setValue() is skipped while the maximum is 0.
  model->consumeState(progress(counter++, 60));
  EXPECT_EQ(window.updateProgressBar->maximum(), 0) << "stays busy";
}

// Does its work only in the child process that UpgradeRestart starts, since pressing the button
// ends the whole program; in a normal run the variable is absent and the test skips.
TEST(UpgradeRestartChild, PressesRestart) {
  const char *log = getenv("QZ_UPGRADE_RESTART_LOG");
  if (log == nullptr) GTEST_SKIP() << "run by UpgradeRestart only";
  app();
  ASSERT_TRUE(Logger::shared().open(log));
  // Threads that outlive the restart: an exit through static destructors
  // could die in them; _exit does not care.
  std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
  logInfo("TEST", "child", "the line before the restart");
  UpgradeAvailableController view;
  view.button->click();
  // Reached only if the click returns, that is, if the process did not end.
  FAIL() << "still running";
}

TEST(UpgradeRestart, TheRestartButtonEndsWithFortyTwoAfterTheLog) {
  // mkdtemp() writes the final name over the XXXXXX, so this must be a writable array.
  char dir[] = "/tmp/uirestart.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/ui_log.txt";
  int status = 0;
  ASSERT_TRUE(run_self_child("UpgradeRestartChild.*", {"QZ_UPGRADE_RESTART_LOG=" + file, "ASAN_OPTIONS=detect_leaks=0"},
                             std::chrono::seconds(60), &status));
  // A child killed by a signal fails here; WEXITSTATUS means something only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("the line before the restart"), std::string::npos) << text.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
