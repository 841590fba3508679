#pragma once
// The sidebar suites on the real core whose desktop session and web engine
// live for the whole suite: each test ends only its own core and service.

#include <QWidget>
#include <functional>

#include "tests/integration/ui_detailsidebars/sidebar_core_fixture.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_session_test.h"

namespace {

class SidebarsOnScreenCore : public SidebarsOnCore<WithChatPageApp<ImApiFixture>> {
 protected:
  void TearDown() override {
    DetailSidebarViewModel::commandQueue().drain();
    conversationQueue().drain();
    stop_core_and_service();
  }
  static bool pump(const std::function<bool()> &done) { return UiSessionTest::pump(done); }
  static bool showExposed(QWidget &window) { return UiSessionTest::showExposed(window); }
};

}  // namespace
