// Keeping the display awake on the desktop session's bus, with
// python-dbusmock as org.freedesktop.ScreenSaver: one inhibit per asking
// object, a second ask refused, the release by the object, and the release
// of an object destroyed while it still held its inhibit; logind's inhibit
// where the desktop has no such service, and a single warning where there is
// none at all.
#include <gtest/gtest.h>

#include <QObject>
#include <memory>

#include "phone/hollin/desktop/app/displaysleep/DisplaySleepPreventer.h"
#include "tests/support/mock_logind.h"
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

// Without the desktop's services logind's idle inhibit keeps the display
// on, held as long as its descriptor; without logind too, the ask fails,
// the log says so once as a warning however often it is asked, and the
// senders' releases are no errors.
TEST_F(DisplaySleep, WithoutTheDesktopsServicesLogindHoldsItOrOneWarningSaysWhy) {
  auto nowhere = [](const char *name) { return QDBusConnection::connectToBus("unix:path=/nonexistent/bus", name); };
  auto inhibitors = [] {
    std::string out;
    test_run({"/usr/bin/python3", "-c",
              "import dbus; m = dbus.SystemBus().get_object('org.freedesktop.login1', '/org/freedesktop/login1'); "
              "print(list(map(str, sum(m.ListInhibitors(dbus_interface='org.freedesktop.login1.Manager'), ()))))"},
             &out);
    return out;
  };
  {
    mock_logind logind;
    ASSERT_TRUE(logind.ok);
    UiLogCapture log;
    DisplaySleepPreventer preventer(nowhere("nosession"), QDBusConnection::connectToBus(
                                                              getenv("DBUS_SYSTEM_BUS_ADDRESS"), "mocksystem"));
    QObject sender;
    ASSERT_TRUE(preventer.preventDisplaySleep(&sender, "Quorvane video call")) << log.text();
    EXPECT_NE(inhibitors().find("'idle', 'Quorvane', 'Quorvane video call', 'block'"), std::string::npos)
        << inhibitors();
    EXPECT_TRUE(preventer.allowDisplaySleep(&sender));
    EXPECT_TRUE(wait_until([&] { return inhibitors().find("idle") == std::string::npos; }, std::chrono::seconds(10)))
        << inhibitors();
    EXPECT_EQ(log.text().find("Failed"), std::string::npos) << log.text();
    QDBusConnection::disconnectFromBus("mocksystem");
  }
  UiLogCapture log;
  DisplaySleepPreventer preventer(nowhere("nobus"), nowhere("nosystem"));
  QObject first, second;
  EXPECT_FALSE(preventer.preventDisplaySleep(&first, "Quorvane video call"));
  EXPECT_FALSE(preventer.preventDisplaySleep(&second, "Quorvane video call"));
  EXPECT_EQ(preventer.count(), 0u);
  EXPECT_FALSE(preventer.allowDisplaySleep(&first));
  EXPECT_FALSE(preventer.allowDisplaySleep(&second));
  std::vector<UiLogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].level, 1);
  const std::string said = "Failed to prevent display sleep (Quorvane video call): the desktop offers no way";
  EXPECT_EQ(lines[0].message.rfind(said, 0), 0u) << lines[0].message;
  // One that never asked is still a caller's fault.
  EXPECT_FALSE(preventer.allowDisplaySleep(&first));
  EXPECT_NE(log.text().find("Failed to remove sleep prevention. No such preventer."), std::string::npos);
}

}  // namespace
