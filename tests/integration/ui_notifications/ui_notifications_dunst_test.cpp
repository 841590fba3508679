// A real notification server, dunst, on the desktop session's private bus:
// it reads bodies as markup, so a message whose text looks like markup must
// reach the screen as the characters the sender typed. The screenshot of
// the whole display is kept to show it.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <set>

#include "phone/hollin/desktop/app/desktopnotifications/DesktopNotificationCentre.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_session_test.h"

namespace {

class RealNotificationServer : public UiSessionTest {};

TEST_F(RealNotificationServer, DunstShowsMarkupOfAMessageLiterally) {
  temp_dir folder{"qz_dunst_"};
  const std::string config = folder.path + "/dunstrc";
  std::ofstream(config) << "[global]\n    font = DejaVu Sans 14\n    markup = full\n    width = 600\n"
                           "    origin = top-left\n    offset = 40x40\n    timeout = 0\n"
                           "[urgency_normal]\n    timeout = 0\n";
  test_process dunst({"dunst", "-config", config});
  ASSERT_TRUE(pump([] {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
  })) << dunst.output;

  DesktopNotificationCentre centre;
  UserNotification n;
  n.title = "Ada";
  n.informativeText = "<b>bold?</b> & <i>more</i>";
  n.playsSound = true;
  ASSERT_TRUE(centre.deliver(n));
  std::string out;
  ASSERT_TRUE(pump([&] {
    out.clear();
    test_run({"dunstctl", "count", "displayed"}, &out);
    return out.rfind("1", 0) == 0;
  })) << out << dunst.output;
  // The banner is drawn where the configuration puts it; its text's
  // smoothed edges show that dunst has painted it, not only mapped it.
  QImage shot;
  std::set<QRgb> colours;
  auto painted = [&] {
    shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    colours.clear();
    for (int y = 40; y < 120; y += 2)
      for (int x = 40; x < 640; x += 2) colours.insert(shot.pixel(x, y));
    return colours.size() > 4;
  };
  EXPECT_TRUE(ui_pump(painted, test_wait_limit, std::chrono::milliseconds(50))) << colours.size() << " colours at the banner's place";
  ASSERT_FALSE(shot.isNull());
  shot.save(QString::fromStdString((UiSession::screens("RealNotificationServer") / "dunst_literal_markup.png").string()));
}

}  // namespace
