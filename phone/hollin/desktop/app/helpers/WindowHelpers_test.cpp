// Layout and window helpers on a real X server with a window manager.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/url_recorder.h"
#include "tests/support/wait.h"

namespace {

class WindowHelpers : public UiSessionTest {};

TEST_F(WindowHelpers, AWindowGoesNearTheTopOfTheMainScreen) {
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  ASSERT_EQ(screen, QRect(0, 0, 1280, 800));
  QWidget window;
  window.resize(400, 300);
  positionOnMainScreen(&window);
  // Centred across; one tenth of the 500 free pixels above it.
  EXPECT_EQ(window.pos(), QPoint(440, 50));
  ASSERT_TRUE(showExposed(window));
  // Shown, the frame (now with the manager's decoration) is placed again.
  positionOnMainScreen(&window);
  QSize frame = window.frameGeometry().size();
  QPoint expected((1280 - frame.width() + 1) / 2, (800 - frame.height()) / 10);
  pump([&] { return (window.frameGeometry().topLeft() - expected).manhattanLength() <= 1; });
  EXPECT_LE((window.frameGeometry().topLeft() - expected).manhattanLength(), 1)
      << window.frameGeometry().x() << "," << window.frameGeometry().y();
}

TEST_F(WindowHelpers, PinnedAndCentredViewsFollowTheirPeer) {
  QWidget window;
  window.resize(320, 240);
  window.setStyleSheet("background: white");
  auto *panel = new QLabel(&window);
  panel->setStyleSheet("background: rgb(236, 238, 242)");
  auto *badge = new QLabel("centre", &window);
  badge->setStyleSheet("background: rgb(0, 127, 199); color: white");
  badge->resize(80, 30);
  pin(panel, &window);
  centre(badge, panel);
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 320, 240));
  EXPECT_EQ(badge->geometry().center(), panel->geometry().center());
  ASSERT_TRUE(showExposed(window));
  window.resize(500, 200);
  pump([&] { return panel->size() == QSize(500, 200); });
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 500, 200));
  EXPECT_EQ(badge->geometry(), QRect(210, 85, 80, 30));
  QImage shot = window.grab().toImage();
  shot.save(QString::fromStdString((UiSession::screens("WindowHelpers") / "pinned_and_centred.png").string()));
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(236, 238, 242));
  EXPECT_EQ(shot.pixelColor(215, 90), QColor(0, 127, 199));

  // A margin moves every edge by the same amount; a deleted rule stops.
  auto *inner = new QWidget(panel);
  QObject *rule = pin(inner, panel, 4);
  EXPECT_EQ(inner->geometry(), QRect(4, 4, 500, 200));
  delete rule;
  window.resize(300, 100);
  pump([&] { return panel->size() == QSize(300, 100); });
  EXPECT_EQ(inner->geometry(), QRect(4, 4, 500, 200));
}

// Counts the presses that reach the window itself.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent *event) override {
    presses++;
    QWidget::mousePressEvent(event);
  }
};

TEST_F(WindowHelpers, PressingTheBackgroundHandsTheMoveToTheManager) {
  PressCounter plain, styled;
  for (PressCounter *w : {&plain, &styled}) {
    w->resize(300, 200);
    ASSERT_TRUE(showExposed(*w));
  }
  applyTransparentTitlebar(&styled);
  applyTransparentTitlebar(&styled);  // once is enough
  // The manager takes a move only of a window it has made active; exposed
  // alone may come first.
  styled.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&styled, 3000));
  EXPECT_EQ(styled.findChildren<QObject *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
  QTest::mousePress(&plain, Qt::LeftButton, {}, QPoint(150, 100));
  QTest::mousePress(&styled, Qt::RightButton, {}, QPoint(150, 100));
  QTest::mousePress(&styled, Qt::LeftButton, {}, QPoint(150, 100));
  EXPECT_EQ(plain.presses, 1);
  // openbox takes _NET_WM_MOVERESIZE, so the left press became its move.
  EXPECT_EQ(styled.presses, 1);
}

// The desktop's own opener (xdg-open) with a recording handler for every
// scheme: only what the opener lets out is ever recorded.
TEST_F(WindowHelpers, TheOpenerHandsOnlyAllowedUrlsToTheDesktop) {
  UrlRecorder recorder({"http", "https", "mailto", "file", "javascript", "smb", "quorvane-test"});
  const UrlOpener desktop;
  const char *allowed[] = {"http://link.example/a?b=1", "https://link.example/", "mailto:someone@example.org"};
  for (const char *url : allowed) EXPECT_TRUE(desktop.openLink(url)) << url;
  EXPECT_TRUE(desktop.openServiceUrl("https://service.example/page"));
  ASSERT_TRUE(recorder.wait_for(4)) << recorder.urls().size();
  for (const char *url : {"file:///etc/passwd", "javascript:alert(1)", "smb://server/share", "quorvane-test://x"}) {
    EXPECT_FALSE(desktop.openLink(url)) << url;
    EXPECT_FALSE(desktop.openServiceUrl(url, true)) << url;
  }
  EXPECT_FALSE(desktop.openServiceUrl("http://service.example/page"));
  // A last allowed one, so that anything refused before it would have landed.
  EXPECT_TRUE(desktop.openServiceUrl("https://service.example/last"));
  ASSERT_TRUE(recorder.wait_for(5));
  std::vector<std::string> urls = recorder.urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://link.example/a?b=1", "https://link.example/",
                                            "https://service.example/last", "https://service.example/page",
                                            "mailto:someone@example.org"}));
}

}  // namespace
