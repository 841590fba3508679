// Box and toggle buttons driven with real mouse events.

#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// The application object is declared first, so it is built before the window and outlives it, as
// Qt requires of any widget. Both buttons are children of the window, which deletes them; the raw
// pointers own nothing.
class BoxButtons : public ::testing::Test {
 protected:
  // The two buttons lie side by side without overlapping: in window coordinates the plain one
  // covers x 10 to 69 and the toggle 100 to 159. The toggle gets no object name here, which shows
  // up in its log messages.
  void SetUp() override {
    window.resize(200, 100);
    button = new BoxToggleButton(&window);
    plain = new BoxButton(&window);
    plain->setObjectName("saveButton");
    plain->setGeometry(10, 10, 60, 30);
    button->setGeometry(100, 10, 60, 30);
    // A child widget reports isVisible() as false until its window is shown, so the checks on
    // masks and hidden buttons depend on this.
    window.show();
  }
  // Filters a copy and clears nothing, so counts add up over a whole test: two clicks in a row
  // give two lines.
  std::vector<UiLogLine> userActions() {
    std::vector<UiLogLine> out;
    for (const UiLogLine &l : log.lines())
      if (l.tag == "USERACTION") out.push_back(l);
    return out;
  }
  UiWidgetApp app;
  UiLogCapture log;
  QWidget window;
  BoxButton *plain = nullptr;
  BoxToggleButton *button = nullptr;
};

TEST_F(BoxButtons, APressReleasedInsideRunsTheActionAndLogsOnce) {
  int runs = 0, disabledRuns = 0;
  plain->action = [&] { runs++; };
  plain->disabledAction = [&] { disabledRuns++; };
  // Points are in the button's own coordinates, so (30, 15) is the middle of a 60 by 30 button.
  QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(30, 15));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(disabledRuns, 0);
  std::vector<UiLogLine> lines = userActions();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].function, "mouseUpHandler(with:)");
  EXPECT_EQ(lines[0].message, "User pressed button saveButton");

  // Pressed inside, let go outside: cancelled, and the press mask is gone.
  plain->setApplyMaskWhenPressed(true);
  QTest::mousePress(plain, Qt::LeftButton, {}, QPoint(30, 15));
  // Asserted rather than expected, because the following lines dereference the mask.
  ASSERT_NE(plain->pressMask(), nullptr);
  EXPECT_TRUE(plain->pressMask()->isVisible());
  // The release still goes to the button, but (150, 80) lies outside its 60 by 30 area, so it
  // counts as let go elsewhere.
  QTest::mouseRelease(plain, Qt::LeftButton, {}, QPoint(150, 80));
  EXPECT_FALSE(plain->pressMask()->isVisible());
  // Both counts stay at the 1 left by the first click: a cancelled press neither runs the action
  // nor writes a log line.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(userActions().size(), 1u);
}

TEST_F(BoxButtons, ADisabledButtonRunsItsDisabledActionOnThePressAlone) {
  int runs = 0, disabledRuns = 0;
  plain->action = [&] { runs++; };
  plain->disabledAction = [&] { disabledRuns++; };
  // Called through a BoxButton pointer, so this is the button's own setEnabled, which hides the
  // non-virtual QWidget one. Through a QWidget pointer the Qt flag would change instead, and Qt
  // would withhold the presses this test sends.
  plain->setEnabled(false);
  QTest::mousePress(plain, Qt::LeftButton, {}, QPoint(30, 15));
  EXPECT_EQ(disabledRuns, 1);
  QTest::mouseRelease(plain, Qt::LeftButton, {}, QPoint(30, 15));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(disabledRuns, 1);
  EXPECT_TRUE(userActions().empty());
  // Left at alpha 1 without masks, a disabled button looks enabled.
  EXPECT_EQ(plain->alphaValue(), 1.0);
  EXPECT_TRUE(plain->isVisible());
}

TEST_F(BoxButtons, TheEnabledLookFollowsTheFlag) {
  // This setter and the border colours only store values; the look changes when setEnabled runs,
  // so they are set before it.
  plain->setDisabledAlphaValue(0.4);
  plain->disabledBorderColors = ColourPair{Qt::green, Qt::red};
  plain->setApplyMaskWhenDisabled(true);
  plain->setEnabled(false);
  EXPECT_DOUBLE_EQ(plain->alphaValue(), 0.4);
  EXPECT_EQ(plain->borderColor(), QColor(Qt::red));
  ASSERT_NE(plain->disabledMask(), nullptr);
  EXPECT_TRUE(plain->disabledMask()->isVisible());
  EXPECT_EQ(plain->disabledMask()->fillColor(), QColor::fromRgbF(0, 0, 0, 0.9f));
  // The mask is a child of the button, so its geometry is in button coordinates and must equal
  // rect(), which starts at 0, 0.
  EXPECT_EQ(plain->disabledMask()->geometry(), plain->rect());
  plain->setEnabled(true);
  EXPECT_DOUBLE_EQ(plain->alphaValue(), 1.0);
  EXPECT_EQ(plain->borderColor(), QColor(Qt::green));
  EXPECT_FALSE(plain->disabledMask()->isVisible());
  // Storing the flag hides nothing by itself; the next setEnabled(false) applies it.
  plain->setHiddenWhenDisabled(true);
  plain->setEnabled(false);
  EXPECT_FALSE(plain->isVisible());

  // A mask made before its colour is recoloured when the colour comes.
  button->setApplyMaskWhenPressed(true);
  EXPECT_EQ(button->pressMask()->fillColor(), QColor::fromRgbF(0, 0, 0, 0.15f));
  button->setPressMaskColor(Qt::blue);
  EXPECT_EQ(button->pressMask()->fillColor(), QColor(Qt::blue));
}

TEST_F(BoxButtons, AnAutomaticToggleFlipsBeforeItsCallback) {
  // The label lives on the stack and is destroyed before the window, so it takes itself off the
  // window's child list; the button's QPointer to it then becomes null.
  QLabel label(&window);
  button->associatedTextField = &label;
  button->textOn = "On";
  button->textOff = "Off";
  button->toggleColors = ColourPair{Qt::green, Qt::gray};
  int baseRuns = 0;
  button->action = [&] { baseRuns++; };
  std::vector<std::pair<bool, bool>> calls;  // requested, state at the call
  // Records the requested value beside the state seen during the call. The pair (true, true) shows
  // that the state had already flipped when the callback ran; a callback run first would give
  // (true, false).
  button->toggleAction = [&](bool on) { calls.emplace_back(on, button->state()); };
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(true, true));
  EXPECT_EQ(label.text(), "On");
  EXPECT_EQ(button->fillColor(), QColor(Qt::green));
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(calls.back(), std::make_pair(false, false));
  EXPECT_EQ(label.text(), "Off");
  EXPECT_EQ(baseRuns, 0);
  std::vector<UiLogLine> lines = userActions();
  ASSERT_EQ(lines.size(), 2u);
  // The two spaces surround an empty object name; with a name such as "mute" it stands between
  // them.
  EXPECT_EQ(lines[0].message, "User pressed toggle button  (state=true)");
  EXPECT_EQ(lines[1].message, "User pressed toggle button  (state=false)");
}

TEST_F(BoxButtons, AManualToggleWaitsForItsOwner) {
  button->setObjectName("mute");
  button->manualStateChange = true;
  button->setDisabledAlphaValue(0.5);
  std::vector<bool> requested;
  int disabledRuns = 0;
  button->toggleAction = [&](bool on) { requested.push_back(on); };
  button->disabledAction = [&] { disabledRuns++; };
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  // The press asks for the opposite of the current state, here true, while the state itself stays
  // false until the owner answers.
  EXPECT_EQ(requested, std::vector<bool>{true});
  EXPECT_FALSE(button->state());
  EXPECT_FALSE(button->enabled());
  EXPECT_TRUE(button->manualStateChangeLock());
  EXPECT_DOUBLE_EQ(button->alphaValue(), 0.5);
  // While the change is awaited, presses only reach the disabled action.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(requested.size(), 1u);
  EXPECT_EQ(disabledRuns, 1);
  // The owner's confirmation does three things at once: it stores the state, releases the lock and
  // enables the button again.
  button->setState(true);
  EXPECT_TRUE(button->state());
  EXPECT_TRUE(button->enabled());
  EXPECT_FALSE(button->manualStateChangeLock());
  // The logged press was made while state() was still false, so the message carries the requested
  // state, not the current one.
  EXPECT_EQ(userActions().back().message, "User pressed toggle button mute (state=true)");

  // Without the lock, presses keep asking for the same change.
  button->disableButtonWhenLocked = false;
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  // The state is true and nobody confirms a change, so both presses ask for false; the leading
  // true is from the first click.
  EXPECT_EQ(requested, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(button->enabled());
  // setState in manual mode enables the button even when nothing waited.
  button->setEnabled(false);
  // The state is already true here, so the enabling does not depend on the state actually
  // changing.
  button->setState(true);
  EXPECT_TRUE(button->enabled());
}

// Derives from QObject because QPointer, which the weak callbacks hold, can only track QObjects.
class Owner : public QObject {
 public:
  void pressed() { presses++; }
  void toggled(bool on) { last = on; }
  int presses = 0;
  bool last = false;
};

TEST_F(BoxButtons, WeakCallbacksDoNothingOnceTheirOwnerIsGone) {
  auto *owner = new Owner;
  plain->action = weakAction(owner, &Owner::pressed);
  button->toggleAction = weakToggleAction(owner, &Owner::toggled);
  QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(owner->presses, 1);
  EXPECT_TRUE(owner->last);
  // Deleting the owner clears the QPointers inside both callbacks; the callbacks themselves stay
  // set on the buttons.
  delete owner;
  QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  // Two presses before the deletion and two after it: a press is logged even when its callback
  // finds no owner.
  EXPECT_EQ(userActions().size(), 4u);
}

}  // namespace

namespace {

TEST(CapacityBar, IsARoundedGreyBarWithAFaintOutlineAndNoGreenPart) {
  UiWidgetApp app;
  CapacityIndicator bar;
  bar.resize(100, 8);
  bar.value = 0.5;
  QImage shot(bar.size(), QImage::Format_ARGB32_Premultiplied);
  // A known white ground makes the blended pixels predictable, and rendering without the window
  // background flag keeps Qt from painting over it.
  shot.fill(Qt::white);
  bar.render(&shot, QPoint(), QRegion(), QWidget::RenderFlags(QWidget::DrawChildren));
  // Grey 0.6 inside, whatever the value; the outline is black at 0.3.
  EXPECT_EQ(shot.pixelColor(50, 4), QColor(153, 153, 153));
  // Close to the left end at mid height, inside the outline, where a green part growing from the
  // left would show first.
  EXPECT_EQ(shot.pixelColor(2, 4), QColor(153, 153, 153));
  // Black at 0.3 over grey 153 leaves 153 × 0.7, about 107; the loose match leaves room for
  // antialiasing at the edge.
  EXPECT_TRUE(ui_near(shot.pixelColor(50, 0), QColor(107, 107, 107), 4)) << shot.pixelColor(50, 0).name().toStdString();
}

}  // namespace
