#pragma once

// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service with its contacts fixture,
// up to its chats tab.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/web_engine_environment.h"

// The window as the screen shows it, once it is shown, laid out and has
// painted, saved as build/test/screens/<suite>/<name>.png.
inline void shoot_window(QWidget &window, const std::string &suite, const std::string &name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
  QCoreApplication::processEvents();
  window.repaint();
  QCoreApplication::processEvents();
  window.screen()->grabWindow(window.winId()).toImage().save(
      QString::fromStdString((UiSession::screens(suite) / (name + ".png")).string()));
}

// Unnamed, as the fixture it stands on is.
namespace {

class ChatsTabOnTheCore : public UiSessionOn<ImApiFixture> {
 protected:
  void TearDown() override { stop_core_and_service(); }
  // The core and the stand-in, given `options`; the application reaches
  // the core's local API.
  void start_core(const std::vector<std::string> &options) {
    web_engine_test_environment();
    ASSERT_NO_FATAL_FAILURE(start_all(im_fixture, source_dir + "/tools/service/contacts.json", options));
    EcapiHttpHandler::shared().setPort(port);
  }
  // The launched application's main view is ready and shown, on the
  // meetings tab where a new user lands if `meetings_first`, then the user
  // picks the chats tab, which `tab` gives.
  void open_chats_tab(AppDelegate &app, UiLogCapture &log, bool meetings_first, ChatsTabController *&tab) {
    ASSERT_TRUE(pump([&] { return log.text().find("Main view ready") != std::string::npos; }))
        << log.text().substr(0, 20000);
    ViewController &window = *app.mainContent;
    ASSERT_TRUE(showExposed(*app.mainWindow));
    if (meetings_first) {
      ASSERT_TRUE(pump([&] { return window.currentTab() == ViewController::Tab::meetings; }));
    }
    window.chatButtonClicked();
    tab = qobject_cast<ChatsTabController *>(window.tabPage(ViewController::Tab::chats));
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(pump([&] { return tab->isVisible(); }));
  }
};

}  // namespace
