// Sharing a window in a call, through the whole road: the real core signed
// in to the stand-in service, which answers the dial with a call that
// permits sharing; the user interface's own video engine on the core's
// video link; an xmessage window on the session's X server. The call
// window's share button opens the sheet, a click on the window's row
// starts the share, the engine captures that window and the service
// receives its packets; the button again (Cancel) stops it. The engine
// lives once per process and outlives the test.
#include <gtest/gtest.h>

#include <QTableWidget>
#include <cstdio>

#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"
#include "phone/hollin/desktop/app/view/calling/ShareView.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/test_process.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

class CallShareOnTheCore : public CallScreensOnTheCore {
 protected:
  CallShareOnTheCore() { scenarios.push_back("--dial-sharing"); }
  // The engine the call model makes finds the core's sockets in the
  // core's run-time folder.
  void beforeSignIn() override {
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    softphone_video_set_link_allowed(false);
    window_.reset();
    CallScreensOnTheCore::TearDown();
  }
  CallMainContentController &pane() { return *controller().content()->mainContentController(); }
  // What the core's log and the engine's say of sharing, for a failure.
  std::string shareLines() const { return logLinesWith({"share", "PC", "capture"}, 8000); }
  std::unique_ptr<test_process> window_;
};

TEST_F(CallShareOnTheCore, APickedWindowIsSharedAndCancelStopsIt) {
  window_ = std::make_unique<test_process>(
      std::vector<std::string>{"xmessage", "-title", "shared-notes", "-geometry", "320x200+60+60", "shared notes"});
  ASSERT_TRUE(recorded("ATTACH_DEVICE", 60)) << "the engine never attached to the core";
  CallHelper::shared().initiateCallToDialString("2002", false);
  ASSERT_TRUE(turn([&] {
    return controller().viewModel && controller().viewModel->callInfo->state == 4 && controller().window()->isVisible();
  }, 90)) << log.text().substr(0, 8000);
  ASSERT_TRUE(turn([&] { return widgetNamed<BoxToggleButton>(pane(), "screenShareButton")->isEnabled(); }, 30)) << "the call permits sharing";

  ScreenShareViewController &sheet = *widgetNamed<ScreenShareViewController>(pane(), "ScreenShareViewController");
  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane(), "screenShareButton"), Qt::LeftButton);
  int row = -1;
  ASSERT_TRUE(turn([&] {
    sheet.reload();
    for (size_t i = 0; i < sheet.windows().size(); i++)
      if (sheet.windows()[i].name == "Xmessage - shared-notes") row = int(sheet.screens().size() + 2 + i);
    return sheet.isVisible() && row >= 0;
  }, 30)) << "the sheet lists the window";
  QTableWidget *table = sheet.screenShareTable();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(row, 0)).center());
  char source[300] = "";
  softphone_video_get_screen_capture_source(source, sizeof source);
  EXPECT_EQ(std::string(source).rfind("window=0x", 0), 0u) << source;

  // The service makes the share's content stream; the engine captures the
  // window into it and the call pane shows the user's own share.
  ASSERT_TRUE(recorded("1792 MEDIA_SHARE_SCREEN_START")) << shareLines();
  ASSERT_TRUE(recorded("content_packet", 60)) << "the service received no content\n" << shareLines();
  ShareView *shareView = widgetNamed<ShareView>(pane(), "shareView");
  ASSERT_TRUE(turn([&] {
    return widgetNamed<BoxToggleButton>(pane(), "screenShareButton")->state() && shareView->picturesShown() >= 5;
  }, 60))
      << "the core's share status never reached the pane: " << shareView->picturesShown() << "\n"
      << shareLines();
  EXPECT_EQ(pane().screenshareType, CallMainContentController::ScreenshareType::local);
  callWindowPicture(UiSession::screens("call_window") / "sharing_a_window.png");

  // Cancel: the button again.
  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane(), "screenShareButton"), Qt::LeftButton);
  ASSERT_TRUE(recorded("1793 MEDIA_SHARE_SCREEN_STOP")) << shareLines();
  ASSERT_TRUE(recorded("content_stopped"));
  // The service names the content stream it ends as it set it up, and the core takes it down.
  EXPECT_TRUE(turn([&] { return out().find("REMOVE_MEDIA_STREAM: id=0, type=6, dir=1") != std::string::npos; }, 30));
  EXPECT_EQ(out().find("is not a valid tuple"), std::string::npos);
  EXPECT_TRUE(records(service, "\"packets\": 0").empty()) << "the content stopped before any packet";
  EXPECT_TRUE(turn([&] { return !widgetNamed<BoxToggleButton>(pane(), "screenShareButton")->state(); }, 30));
  EXPECT_EQ(pane().screenshareType, CallMainContentController::ScreenshareType::none);
  EXPECT_FALSE(sheet.isVisible());
  printf("%d pictures of the shared window shown in the call pane\n", shareView->picturesShown());

  controller().window()->close();
  EXPECT_TRUE(recorded("778 ENDCALL"));
}

}  // namespace
