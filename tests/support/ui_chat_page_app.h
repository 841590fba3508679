#pragma once
// The desktop session (tests/support/ui_session.h) and the one
// QApplication of a test program that shows the chat page: the web engine
// without its sandbox and GPU (the test machine gives neither), the page's
// scheme registered before the application, the light look and the
// English texts. Made once per suite, ended with it.

#include <gtest/gtest.h>

#include <QApplication>
#include <string>

#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "tests/support/ui_app_end.h"
#include "tests/support/ui_session.h"
#include "tests/support/web_engine_environment.h"

struct UiChatPageApp {
  static void start() {
    web_engine_test_environment();
    session = new UiSession();
    if (!session->ready() || qApp != nullptr) return;
    registerChatScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "ui_chat_page_test";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    applyLightAppearance();
    l10n::useTables(StringTables::fromResources({"en-US"}));
  }
  static void stop() {
    ui_end_application(app);
    delete session;
    session = nullptr;
  }
  // Why the suite's tests cannot run here; empty when they can.
  static std::string unavailable() {
    if (!session || !session->ready()) return "no X server, window manager or session bus for the desktop session";
    if (app == nullptr) return "another application object exists; run this test alone";
    return "";
  }
  static inline UiSession *session = nullptr;
  static inline QApplication *app = nullptr;
};

// A fixture of processes (the core, the stand-in service) run on that
// session: the application for the suite, each test skipped where the
// session cannot be had.
template <class Fixture>
class WithChatPageApp : public Fixture {
 protected:
  static void SetUpTestSuite() { UiChatPageApp::start(); }
  static void TearDownTestSuite() { UiChatPageApp::stop(); }
  void SetUp() override {
    const std::string why = UiChatPageApp::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Fixture::SetUp();
  }
};
