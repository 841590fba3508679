// A suite whose window goes while its slide runs, as a call pane's bars
// slide, and the suite after it in the same process, with an application of
// its own: its animations still run on the clock and reach their end. The
// suites run in this order; the second alone proves nothing.
#include <gtest/gtest.h>

#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QWidget>
#include <chrono>
#include <memory>

#include "tests/support/ui_session_test.h"

namespace {

class SuiteEndingMidSlide : public UiSessionTest {};

TEST_F(SuiteEndingMidSlide, TheWindowGoesWhileItsSlideRuns) {
  auto window = std::make_unique<QWidget>();
  window->resize(300, 200);
  auto *bar = new QWidget(window.get());
  bar->setGeometry(0, 0, 300, 40);
  ASSERT_TRUE(showExposed(*window));
  auto *slide = new QPropertyAnimation(bar, "pos", window.get());
  slide->setDuration(60000);
  slide->setEndValue(QPoint(0, -40));
  slide->start();
  ASSERT_TRUE(pump([&] { return slide->currentTime() > 0; })) << "the slide moves in the first application";
}

class SuiteAfterIt : public UiSessionTest {};

TEST_F(SuiteAfterIt, ItsAnimationsReachTheirEndOnTime) {
  QWidget window;
  window.resize(300, 200);
  ASSERT_TRUE(showExposed(window));
  for (int round = 0; round < 2; round++) {
    QVariantAnimation animation;
    animation.setStartValue(0);
    animation.setEndValue(100);
    animation.setDuration(100);
    animation.start();
    // Its duration and a margin for a loaded machine; a clock that stands
    // still would hold it at its start.
    EXPECT_TRUE(ui_pump([&] { return animation.state() == QAbstractAnimation::Stopped; },
                        std::chrono::milliseconds(3100), std::chrono::milliseconds(5)))
        << "round " << round << ": at " << animation.currentTime() << " ms of 100 ms";
  }
}

}  // namespace
