// The user's presence read from a real X server: input that xdotool makes
// resets the server's idle count, which the application view model turns
// into "set_status" 3; the long wait runs on a test clock added to it.
#include <gtest/gtest.h>

#include <QApplication>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/idle/UserIdle.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_engineless_main_model.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session.h"

namespace {

// Drives the real server count and the view model together. A status is sent only when it changes:
// 3 after input, nothing at about 60 seconds, 1 at about 125, and 3 again after a key press.
TEST(UserIdle, InputUnderXMakesTheUserActiveAndALongWaitAway) {
  // The session comes before the QApplication, which connects to the display as it is constructed.
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  UiLogCapture log;
  // QApplication keeps references to argc and argv, so they must outlive it.
  static int argc = 1;
  static char name[] = "ui_idle_test";
  static char *argv[] = {name, nullptr};
  QApplication app(argc, argv);
  EcapiHttpHandler::shared().setPort(free_tcp_port());

  std::string out;
  ASSERT_TRUE(test_run({"xdotool", "mousemove", "100", "100"}, &out)) << out;
  double first = secondsSinceLastInput();
  EXPECT_LT(first, 5.0);
  // The pause is longer than the one second checked below, which leaves room for timing
  // differences.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_GE(secondsSinceLastInput(), first + 1.0) << "the server counts on without input";

  std::shared_ptr<MainModel> root = mainModelWithoutEngine();
  double later = 0;
  std::vector<uint32_t> sent;
  ApplicationSeams seams;
  // later is captured by reference, so assigning to it moves the idle time forward without
  // waiting.
  seams.idleSeconds = [&] { return secondsSinceLastInput() + later; };
  seams.sendStatus = [&](uint32_t s) { sent.push_back(s); };
  auto main = MainViewModel::create(root, seams);
  auto state = std::make_shared<State>();
  state->provisioning.counter = 1;
  state->provisioning.pasta.page = 1;
  root->consumeState(state);
  std::shared_ptr<ApplicationViewModel> vm = main->applicationViewModel;
  ASSERT_TRUE(vm);

  ASSERT_TRUE(test_run({"xdotool", "mousemove", "200", "150"}, &out)) << out;
  vm->checkUserActivity();
  EXPECT_EQ(sent, std::vector<uint32_t>{3});
  EXPECT_TRUE(vm->userIsActive());
  later = 60;
  vm->checkUserActivity();
  EXPECT_EQ(sent, std::vector<uint32_t>{3}) << "between the two limits nothing changes";
  later = 125;
  vm->checkUserActivity();
  EXPECT_EQ(sent, (std::vector<uint32_t>{3, 1}));
  EXPECT_FALSE(vm->userIsActive());
  // Taking the offset away leaves the server's real count, which the key press below resets.
  later = 0;
  ASSERT_TRUE(test_run({"xdotool", "key", "shift"}, &out)) << out;
  vm->checkUserActivity();
  EXPECT_EQ(sent, (std::vector<uint32_t>{3, 1, 3}));
}

}  // namespace
