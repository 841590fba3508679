// Segue transitions and the slide-in sidebar, with frames grabbed at fixed
// times of their animations.

#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QTest>

#include "phone/hollin/desktop/app/view/segues/ContainerSegue.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"
#include "tests/support/ui_widget_app.h"

namespace {

std::string name(const QColor &c) { return c.name().toStdString(); }

// Puts a red source page alone in a 200 by 100 stack, with a blue destination still outside it.
// Both are guarded pointers, since the transition deletes the source and the tests check for that.
class Segues : public ::testing::Test {
 protected:
  void SetUp() override {
    stack.resize(200, 100);
    source = ui_solid(Qt::red);
    destination = ui_solid(Qt::blue);
    stack.addWidget(source);
    stack.show();
  }
  QColor at(int x, int y) { return stack.grab().toImage().pixelColor(x, y); }
  // Jumps to the end of a running segue and checks what it leaves: one page, the destination, and
  // a deleted source.
  void finish(ContainerSegue &segue) {
    bool done = false;
    // Connected before the jump, because reaching the end time emits finished() from inside
    // setCurrentTime().
    QObject::connect(&segue, &ContainerSegue::finished, [&] { done = true; });
    segue.animation()->setCurrentTime(ContainerSegue::durationMs);
    ASSERT_TRUE(ui_pump([&] { return done; }));
    // deleteLater() only posts an event; sending those events here deletes the old page now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.currentWidget(), destination.data());
    EXPECT_TRUE(ui_pump([&] { return source.isNull(); }));
    EXPECT_TRUE(ui_near(at(100, 50), Qt::blue));
  }
  // Declared before the widgets, as Qt needs its application object before any widget is made.
  UiWidgetApp app;
  QStackedWidget stack;
  QPointer<QWidget> source, destination;
};

TEST_F(Segues, ACrossFadeBlendsBothPages) {
  ContainerSegue segue("toBlue", source, destination);
  EXPECT_EQ(segue.transitionOptions(), 0x1u);
  ASSERT_TRUE(segue.perform());
  EXPECT_EQ(stack.indexOf(destination), 1);
  segue.animation()->setCurrentTime(ContainerSegue::durationMs / 2);
  QColor half = at(100, 50);
  // At 125 ms the progress is 0.5, so red and blue each come to about 255 × 0.5 = 127.5.
  EXPECT_TRUE(ui_near(half, QColor(128, 0, 127), 4)) << name(half);
  segue.animation()->setCurrentTime(ContainerSegue::durationMs / 4);
  // 250 / 4 is 62 in whole numbers, a progress of 0.248: red about 192, blue about 63, within the
  // tolerance of 4.
  EXPECT_TRUE(ui_near(at(10, 10), QColor(191, 0, 64), 4)) << name(at(10, 10));
  finish(segue);
}

TEST_F(Segues, SlidesMoveThePagesAcross) {
  struct Case {
    bool left;
    // Both cases expect the same halves: the second swaps the pages' colours as well as the
    // direction, so the incoming red page comes in from the left while blue leaves to the right.
    QColor leftHalf, rightHalf;
  } cases[] = {// red to blue, then blue back to red
               {true, Qt::red, Qt::blue},
               {false, Qt::red, Qt::blue}};
  for (const Case &c : cases) {
    // In the second round the page left in the stack becomes the source, and a new page is made to
    // replace it.
    if (!source) {
      source = destination;
      destination = ui_solid(c.left ? Qt::blue : Qt::red);
    }
    std::unique_ptr<ContainerSegue> segue;
    if (c.left) segue = std::make_unique<SlideLeftSegue>("left", source, destination);
    else segue = std::make_unique<SlideRightSegue>("right", source, destination);
    EXPECT_EQ(segue->transitionOptions(), c.left ? 0x40u : 0x80u);
    ASSERT_TRUE(segue->perform());
    segue->animation()->setCurrentTime(ContainerSegue::durationMs / 2);
    EXPECT_TRUE(ui_near(at(50, 50), c.leftHalf)) << name(at(50, 50));
    EXPECT_TRUE(ui_near(at(150, 50), c.rightHalf)) << name(at(150, 50));
    bool done = false;
    QObject::connect(segue.get(), &ContainerSegue::finished, [&] { done = true; });
    // Left alone, the slide ends by itself.
    ASSERT_TRUE(ui_pump([&] { return done; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.currentWidget(), destination.data());
    source = nullptr;
    destination = stack.currentWidget();
  }
}

TEST_F(Segues, ASourceOutsideAStackDoesNothing) {
  QWidget loose;
  ContainerSegue segue("none", &loose, destination);
  EXPECT_FALSE(segue.perform());
  EXPECT_EQ(stack.count(), 1);
  // The failed segue never put it in the stack, so nothing else deletes it.
  delete destination.data();
}

// Records the presentation callbacks in the order they arrive.
class Sidebar : public QWidget, public PresentedViewController {
 public:
  Sidebar() {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::green);
    setPalette(p);
  }
  void willPresent() override { heard.push_back("willPresent"); }
  void didPresent() override { heard.push_back("didPresent"); }
  void didDismiss() override { heard.push_back("didDismiss"); }
  std::vector<std::string> heard;
};

// Places the presenting screen at (50, 20) inside the window, so that coordinates in the window
// and in the screen differ. The sidebar's height of 10 differs from both hosts', which shows that
// the animator sets it.
class SlideIn : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 300);
    presenting = ui_solid(Qt::white, &window);
    presenting->setGeometry(50, 20, 300, 260);
    sidebar.resize(120, 10);
    window.show();
  }
  QColor at(QWidget &w, int x, int y) { return w.grab().toImage().pixelColor(x, y); }
  UiWidgetApp app;
  QWidget window;
  QWidget *presenting = nullptr;
  Sidebar sidebar;
};

TEST_F(SlideIn, TheSidebarSlidesInOverABackdropThatDismissesItOnceIn) {
  SlideInSidebarAnimator animator(false, false);
  animator.animatePresentation(&sidebar, presenting);
  EXPECT_EQ(sidebar.heard, std::vector<std::string>{"willPresent"});
  ClickableView *backdrop = animator.clickAbsorberView();
  EXPECT_EQ(backdrop->parentWidget(), presenting);
  EXPECT_EQ(backdrop->geometry(), QRect(0, 0, 300, 260));
  EXPECT_EQ(sidebar.parentWidget(), presenting);
  // Starts just outside the left edge: x is minus its width, and the height is already the
  // screen's.
  EXPECT_EQ(sidebar.geometry(), QRect(-120, 0, 120, 260));

  // Half way: half of the sidebar is in, the backdrop at 0.2 over white.
  animator.animation()->setCurrentTime(SlideInSidebarAnimator::durationMs / 2);
  EXPECT_EQ(sidebar.geometry(), QRect(-60, 0, 120, 260));
  EXPECT_NEAR(backdrop->alphaValue(), 0.2, 0.01);
  EXPECT_TRUE(ui_near(at(*presenting, 30, 100), Qt::green));
  // Black at 0.2 over white leaves 255 × 0.8 = 204 per channel.
  EXPECT_TRUE(ui_near(at(*presenting, 200, 100), QColor(204, 204, 204))) << name(at(*presenting, 200, 100));
  // A click on the backdrop while it slides does nothing.
  QTest::mouseClick(backdrop, Qt::LeftButton, {}, QPoint(200, 100));
  EXPECT_EQ(sidebar.parentWidget(), presenting);

  animator.animation()->setCurrentTime(SlideInSidebarAnimator::durationMs);
  ASSERT_TRUE(ui_pump([&] { return sidebar.heard.size() == 2; }));
  EXPECT_EQ(sidebar.heard.back(), "didPresent");
  EXPECT_EQ(sidebar.geometry(), QRect(0, 0, 120, 260));
  EXPECT_DOUBLE_EQ(backdrop->alphaValue(), 0.4);
  // At the full 0.4 it is 255 × 0.6 = 153.
  EXPECT_TRUE(ui_near(at(*presenting, 200, 100), QColor(153, 153, 153))) << name(at(*presenting, 200, 100));
  // The backdrop and the sidebar follow the presenting screen's size.
  presenting->resize(320, 280);
  EXPECT_EQ(backdrop->geometry(), QRect(0, 0, 320, 280));
  EXPECT_EQ(sidebar.geometry(), QRect(0, 0, 120, 280));
  ASSERT_TRUE(animator.callDismissOnViewController != nullptr);

  // Now a click dismisses it at once, and the backdrop keeps its alpha.
  QTest::mouseClick(backdrop, Qt::LeftButton, {}, QPoint(200, 100));
  EXPECT_EQ(sidebar.heard.back(), "didDismiss");
  EXPECT_EQ(sidebar.parentWidget(), nullptr);
  EXPECT_EQ(backdrop->parentWidget(), nullptr);
  EXPECT_FALSE(animator.leftConstraint().has_value());
  EXPECT_FALSE(animator.callDismissOnViewController);
  EXPECT_DOUBLE_EQ(backdrop->alphaValue(), 0.4);
}

TEST_F(SlideIn, TheHostAndTheRightEdgeFollowTheFlags) {
  // Into the presenting screen's parent, its right edge tied after the
  // slide.
  {
    SlideInSidebarAnimator animator(true, true);
    animator.animatePresentation(&sidebar, presenting);
    EXPECT_EQ(sidebar.parentWidget(), &window);
    EXPECT_EQ(animator.clickAbsorberView()->geometry(), window.rect());
    // The same start, now in the window's coordinates: the screen's left edge at 50 less the width
    // of 120 gives x = -70.
    EXPECT_EQ(sidebar.geometry(), QRect(50 - 120, 20, 120, 260));
    ASSERT_TRUE(ui_pump([&] { return sidebar.heard.size() == 2; }));
    // Tied to the screen's right edge, the sidebar widens from 120 to 300.
    EXPECT_EQ(sidebar.geometry(), QRect(50, 20, 300, 260));
    animator.animateDismissal(&sidebar);
  }
  // A presenting screen without a parent hosts the sidebar itself.
  QWidget alone;
  alone.resize(200, 100);
  sidebar.resize(80, 10);
  SlideInSidebarAnimator animator(false, true);
  animator.animatePresentation(&sidebar, &alone);
  EXPECT_EQ(sidebar.parentWidget(), &alone);
  // The heard list runs on through the test: two calls from the first presentation, one from its
  // dismissal, two more here.
  ASSERT_TRUE(ui_pump([&] { return sidebar.heard.size() == 5; }));
  EXPECT_EQ(sidebar.geometry(), QRect(0, 0, 80, 100));
  // Dismissed before alone goes out of scope: a QWidget deletes its children, and sidebar is a
  // member of the fixture.
  animator.animateDismissal(&sidebar);
}

}  // namespace
