#pragma once
// A fixture for widget tests on the desktop session (tests/support/
// ui_session.h): the session and one xcb QApplication per suite, with the
// Fusion style's light palette. Tests skip when the session's programs are
// not installed or another test of the process already made an off-screen
// application, and fail when the session could not start.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QTest>
#include <QWidget>
#include <functional>

#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "tests/support/ui_app_end.h"
#include "tests/support/gl_drivers_kept.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_pump.h"

// Base: the fixture the session is added to (a fixture of the real core,
// say); plain tests take UiSessionTest.
template <class Base>
class UiSessionOn : public Base {
 protected:
  static void SetUpTestSuite() {
    session_ = new UiSession();
    if (!session_->ready() || qApp != nullptr) return;
    static int argc = 1;
    static char name[] = "ui_session_test";
    static char *argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    applyLightAppearance();
  }
  static void TearDownTestSuite() {
    keep_gl_drivers_loaded();
    ui_end_application(app_);
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    // A machine without the session's programs skips; one with them that
    // could not start the session fails and says why.
    if (!session_->ready()) {
      const std::string absent = UiSession::absent_program();
      if (!absent.empty()) GTEST_SKIP() << absent << " is not installed: no desktop session";
      FAIL() << "the desktop session did not start: " << session_->failure();
    }
    if (app_ == nullptr || QGuiApplication::platformName() != "xcb")
      GTEST_SKIP() << "another test of this process made the application off screen; run this test alone";
    Base::SetUp();
  }

 public:
  // Also for fixtures of their own that run on the session.
  // A window mapped while the manager is still taking over the screen may
  // never be exposed: it is shown again, a bounded number of times.
  static bool showExposed(QWidget &window) {
    for (int attempt = 0; attempt < 5; attempt++) {
      window.show();
      if (QTest::qWaitForWindowExposed(&window, 3000)) return true;
      window.hide();
    }
    return false;
  }
  static bool pump(const std::function<bool()> &done) {
    return ui_pump(done, test_wait_limit, std::chrono::milliseconds(10));
  }

 protected:
  static inline UiSession *session_ = nullptr;
  static inline QApplication *app_ = nullptr;
};

using UiSessionTest = UiSessionOn<::testing::Test>;
