// The small controls: who hears a click or a wheel turn, and the shapes.

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/view/custom_views/ClickableView.h"
#include "phone/hollin/desktop/app/view/custom_views/ScrollViews.h"
#include "phone/hollin/desktop/app/view/custom_views/ShapeViews.h"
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

}  // namespace
