// The slide switch: clicks toggle it, and its colours and knob reach their
// end values when the animation is moved to its end.

#include "phone/hollin/desktop/app/view/customviews/SlideToggleSwitch.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/support/ui_widget_app.h"

namespace {

// A pixel of the switch drawn over its window background.
QColor pixel(SlideToggleSwitch &s, QPoint at) { return s.grab().toImage().pixelColor(at); }

QColor over(const QColor &top, const QColor &below) {
  const double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                          top.blueF() * a + below.blueF() * (1 - a));
}

TEST(SlideSwitch, ClicksToggleAndTheAnimationEndsOnTheColours) {
  ui_widget_app();
  SlideToggleSwitch s;
  s.resize(44, 24);
  s.show();
  int actions = 0;
  s.action = [&] { actions++; };
  EXPECT_EQ(s.state(), SlideToggleSwitch::State::off);
  EXPECT_EQ(s.animation(), nullptr);

  // The knob shows the highlight while pressed, white after the release.
  QTest::mousePress(&s, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(s.knobFill(), s.palette().color(QPalette::Highlight));
  QTest::mouseRelease(&s, Qt::LeftButton, {}, QPoint(200, 200));
  EXPECT_EQ(s.state(), SlideToggleSwitch::State::on);
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(s.knobFill(), QColor(Qt::white));
  ASSERT_NE(s.animation(), nullptr);
  EXPECT_EQ(s.animation()->duration(), 500);
  s.animation()->setCurrentTime(500);
  EXPECT_EQ(s.trackFill(), QColor(76, 217, 100));
  EXPECT_EQ(s.trackBorder(), QColor(76, 217, 100));
  // The knob sits one point inside the track's right end.
  EXPECT_DOUBLE_EQ(s.knobRect().right(), 43.0);
  EXPECT_TRUE(ui_near(pixel(s, QPoint(8, 12)), QColor(76, 217, 100))) << pixel(s, QPoint(8, 12)).name().toStdString();
  EXPECT_EQ(pixel(s, QPoint(32, 12)), QColor(Qt::white));
  EXPECT_EQ(s.palette().color(QPalette::Window), QColor(239, 239, 239));

  QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(s.state(), SlideToggleSwitch::State::off);
  s.animation()->setCurrentTime(500);
  EXPECT_EQ(s.trackFill().name(QColor::HexArgb), QColor(217, 219, 225, 128).name(QColor::HexArgb));
  EXPECT_EQ(s.trackBorder().name(QColor::HexArgb), QColor(201, 204, 211, 128).name(QColor::HexArgb));
  EXPECT_DOUBLE_EQ(s.knobRect().left(), 1.0);
  // Half of (217, 219, 225) over the light palette's window colour.
  const QColor expected = over(SlideToggleSwitch::fillOff(), s.palette().color(QPalette::Window));
  EXPECT_TRUE(ui_near(pixel(s, QPoint(36, 12)), expected)) << pixel(s, QPoint(36, 12)).name().toStdString();
  EXPECT_EQ(actions, 2);

  // Left to run, the animation ends by itself within its limit.
  QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(10, 10));
  QPointer<QParallelAnimationGroup> running = s.animation();
  EXPECT_TRUE(ui_pump([&] { return !running || running->state() == QAbstractAnimation::Stopped; }));
  EXPECT_EQ(s.trackFill(), QColor(76, 217, 100));
}

}  // namespace
