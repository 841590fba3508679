// The small controls: who hears a click or a wheel turn, the shapes, and
// the controls that draw no track.

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"
#include "phone/hollin/desktop/app/view/customviews/KnobOnlyControls.h"
#include "phone/hollin/desktop/app/view/customviews/ScrollViews.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Counts the presses that reach it.
class Backdrop : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent *) override { presses++; }
};

struct Clicks : ClickableViewDelegate, ClickableTextFieldDelegate {
  int views = 0;
  std::vector<QString> fields;
  void clickableViewClicked() override { views++; }
  void textFieldClicked(QMouseEvent *, const QString &identifier) override { fields.push_back(identifier); }
};

TEST(SmallControls, ClicksStopWhereTheControlSays) {
  UiWidgetApp app;
  Backdrop behind;
  behind.resize(300, 100);
  auto *clickable = new ClickableView(&behind);
  clickable->setGeometry(0, 0, 50, 50);
  auto *swallower = new NonInteractableView(&behind);
  swallower->setGeometry(60, 0, 50, 50);
  auto *box = new NonInteractableBox(&behind);
  box->setGeometry(0, 60, 50, 30);
  auto *field = new ClickableTextField(&behind);
  field->setGeometry(120, 0, 80, 20);
  field->setObjectName("about_version");
  auto *plainField = new ClickableTextField(&behind);
  plainField->setGeometry(210, 0, 80, 20);
  behind.show();

  Clicks clicks;
  QTest::mouseClick(clickable, Qt::LeftButton);
  QTest::mouseClick(swallower, Qt::LeftButton);
  QTest::mouseDClick(swallower, Qt::LeftButton);
  QTest::mouseClick(box, Qt::LeftButton);
  QTest::mouseDClick(box, Qt::LeftButton);
  EXPECT_EQ(behind.presses, 0);
  // A field without a delegate is a plain label (which lets the press go
  // on to the view behind it).
  QTest::mouseClick(plainField, Qt::LeftButton);
  EXPECT_EQ(behind.presses, 1);
  clickable->delegate = &clicks;
  field->clickableDelegate = &clicks;
  QTest::mouseClick(clickable, Qt::LeftButton);
  QTest::mouseClick(field, Qt::LeftButton);
  EXPECT_EQ(clicks.views, 1);
  EXPECT_EQ(clicks.fields, std::vector<QString>{"about_version"});
}

TEST(SmallControls, AClickableFieldShowsMarkupAsText) {
  UiWidgetApp app;
  ClickableTextField field;
  field.setText("<img src=file:///etc/passwd><b>Bo</b>");
  field.resize(field.sizeHint());
  EXPECT_EQ(field.textFormat(), Qt::PlainText);
  // Drawn as text, the markup is wider than the bold name alone would be.
  QLabel rich;
  rich.setText("<b>Bo</b>");
  EXPECT_GT(field.sizeHint().width(), rich.sizeHint().width() * 3);
}

// A scroll area with content four times its height.
QScrollArea *tall(QScrollArea *area, QWidget *parent) {
  area->setParent(parent);
  auto *content = new QWidget;
  content->setMinimumSize(100, 800);
  area->setWidget(content);
  area->resize(120, 200);
  return area;
}

void turnWheel(QWidget *target) {
  QWidget *viewport = target;
  if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) viewport = area->viewport();
  QPoint local(10, 10);
  QWheelEvent wheel(local, viewport->mapToGlobal(local), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(viewport, &wheel);
}

TEST(SmallControls, WheelsMoveTheScrollDelegateOrTheViewBehind) {
  UiWidgetApp app;
  QWidget window;
  window.resize(400, 400);
  QScrollArea *sidebar = tall(new QScrollArea, &window);
  auto *list = static_cast<QZScrollView *>(tall(new QZScrollView, sidebar->widget()));
  window.show();

  turnWheel(list);
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
  list->verticalScrollBar()->setValue(0);
  list->scrollDelegate = sidebar;
  turnWheel(list);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  EXPECT_GT(sidebar->verticalScrollBar()->value(), 0);

  sidebar->verticalScrollBar()->setValue(0);
  auto *fixed = static_cast<NonScrollingScrollView *>(tall(new NonScrollingScrollView, sidebar->widget()));
  fixed->show();
  turnWheel(fixed);
  EXPECT_EQ(fixed->verticalScrollBar()->value(), 0);
  // Its parent is the sidebar's content, which hands the wheel up to the
  // sidebar as any plain widget does.
  EXPECT_GT(sidebar->verticalScrollBar()->value(), 0);
}

TEST(SmallControls, ShapesFillTheirPaths) {
  UiWidgetApp app;
  RoundedBoxView box;
  box.resize(40, 20);
  box.setCornerRadius(8);
  box.setFillColor(QColor(10, 20, 30));
  QImage shot = box.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 10), QColor(10, 20, 30));
  EXPECT_NE(shot.pixelColor(0, 0), QColor(10, 20, 30));
  // The rounded shape follows the size.
  box.resize(80, 40);
  shot = box.grab().toImage();
  EXPECT_EQ(shot.pixelColor(70, 30), QColor(10, 20, 30));
  EXPECT_NE(shot.pixelColor(79, 39), QColor(10, 20, 30));

  // The circle keeps the ellipse of its first frame.
  CircleView circle(QRect(0, 0, 20, 20));
  circle.resize(60, 60);
  shot = circle.grab().toImage();
  EXPECT_EQ(shot.pixelColor(10, 10), QColor(Qt::black));
  EXPECT_NE(shot.pixelColor(40, 40), QColor(Qt::black));

  std::shared_ptr<Box<int>> shared = makeBox(5);
  std::shared_ptr<Box<int>> copy = shared;
  copy->value = 6;
  EXPECT_EQ(shared->value, 6);
}

// Each control over a red ground: where the track would be, the ground (or
// the scroller's own colour) shows; the knob is still drawn. The plain
// controls show that the probe would see a track.
TEST(SmallControls, KnobOnlyControlsDrawNoTrack) {
  UiWidgetApp app;
  const QColor ground(200, 0, 0), green(0, 160, 0);
  auto withColour = [](const std::optional<QColor> &colour) {
    auto *bar = new ScrollerWithBackground(Qt::Vertical);
    bar->scrollerColour = colour;
    return static_cast<QAbstractSlider *>(bar);
  };
  struct Case {
    const char *name;
    QAbstractSlider *control;
    std::optional<QColor> track;  // none: the style's own track
  };
  const std::vector<Case> cases = {
      {"plain scroll bar", new QScrollBar(Qt::Vertical), std::nullopt},
      {"transparent scroller", new TransparentScroller(Qt::Vertical), ground},
      {"scroller, no colour", withColour(std::nullopt), QColor(Qt::white)},
      {"scroller, green", withColour(green), green},
      {"plain slider", new QSlider(Qt::Horizontal), std::nullopt},
      {"slider without bar", new NoBarSlider(Qt::Horizontal), ground},
  };
  for (const Case &c : cases) {
    QWidget behind;
    behind.setAutoFillBackground(true);
    QPalette red = behind.palette();
    red.setColor(QPalette::Window, ground);
    behind.setPalette(red);
    c.control->setParent(&behind);
    const bool vertical = c.control->orientation() == Qt::Vertical;
    behind.resize(vertical ? QSize(16, 200) : QSize(200, 24));
    c.control->setGeometry(behind.rect());
    c.control->setRange(0, 1000);
    c.control->setPageStep(100);
    c.control->setValue(0);
    const QImage shot = behind.grab().toImage();
    // Far from the knob, which sits at the start.
    const QColor far = vertical ? shot.pixelColor(8, 180) : shot.pixelColor(170, 12);
    if (c.track) EXPECT_EQ(far, *c.track) << c.name;
    else EXPECT_NE(far, ground) << c.name;
    bool knob = false;
    for (int at = 0; at < 40 && !knob; at++) {
      const QColor near = vertical ? shot.pixelColor(8, at) : shot.pixelColor(at, 12);
      knob = near != ground && near != c.track.value_or(ground);
    }
    EXPECT_TRUE(knob) << c.name;
  }
}

}  // namespace
