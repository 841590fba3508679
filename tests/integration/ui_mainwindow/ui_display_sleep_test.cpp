// Keeping the display awake on the desktop session's bus, with
// python-dbusmock as org.freedesktop.ScreenSaver: one inhibit per asking
// object, a second ask refused, the release by the object, and the release
// of an object destroyed while it still held its inhibit.
#include <gtest/gtest.h>

#include <QObject>
#include <memory>

#include "phone/hollin/desktop/app/displaysleep/DisplaySleepPreventer.h"
#include "tests/support/screen_saver_mock.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"

namespace {

class DisplaySleep : public UiSessionTest {};

TEST_F(DisplaySleep, OneInhibitPerSenderReleasedByTheSenderOrWhenItIsDestroyed) {
  ASSERT_TRUE(ScreenSaverMock::start(*session_));
  UiLogCapture log;
  DisplaySleepPreventer preventer;
  QObject first;
  auto second = std::make_unique<QObject>();
  ASSERT_TRUE(preventer.preventDisplaySleep(&first, "Quorvane video call"));
  EXPECT_FALSE(preventer.preventDisplaySleep(&first, "Quorvane video call"));
  EXPECT_NE(log.text().find("Failed to prevent sleep. Sender already preventing (Quorvane video call)"),
            std::string::npos) << log.text();
  ASSERT_TRUE(preventer.preventDisplaySleep(second.get(), "Quorvane video call"));
  EXPECT_EQ(preventer.count(), 2u);
  EXPECT_NE(log.text().find("Successfully prevented display sleep (Quorvane video call). ID:2"), std::string::npos)
      << log.text();

  // Destroyed without allowing sleep: its cookie goes back all the same.
  second.reset();
  EXPECT_EQ(preventer.count(), 1u);
  EXPECT_EQ(ScreenSaverMock::calls(),
            "Inhibit Quorvane Quorvane video call\nInhibit Quorvane Quorvane video call\nUnInhibit 2\n");

  EXPECT_TRUE(preventer.allowDisplaySleep(&first));
  EXPECT_FALSE(preventer.isPreventing(&first));
  EXPECT_NE(ScreenSaverMock::calls().find("UnInhibit 1"), std::string::npos);
  EXPECT_NE(log.text().find("Successfully removed sleep prevention. ID:1"), std::string::npos) << log.text();
  EXPECT_FALSE(preventer.allowDisplaySleep(&first));
  EXPECT_NE(log.text().find("Failed to remove sleep prevention. No such preventer."), std::string::npos);
}

TEST_F(DisplaySleep, WithoutAnInhibitServiceTheAskFailsAndNothingIsHeld) {
  UiLogCapture log;
  // A bus address where nothing answers: no session bus at all.
  DisplaySleepPreventer preventer(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nobus"));
  QObject sender;
  EXPECT_FALSE(preventer.preventDisplaySleep(&sender, "Quorvane video call"));
  EXPECT_EQ(preventer.count(), 0u);
  EXPECT_NE(log.text().find("Failed to prevent display sleep (Quorvane video call). Error:"), std::string::npos)
      << log.text();
}

}  // namespace
