/*
 * Counts quick left-button presses and acts on the count when the button is released. Presses on
 * the layer and on watched children feed the same counter and timer.
 */
#include "phone/hollin/desktop/app/view/calling/MainVideoLayer.h"

#include <QApplication>
#include <QMouseEvent>

#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"

MainVideoLayer::MainVideoLayer(QWidget *parent) : QWidget(parent) {
  setObjectName("containerView");
  setMouseTracking(true);
  // The video pane keeps its light look under a dark desktop theme.
  QPalette light = palette();
  light.setColor(QPalette::Window, QColor(30, 30, 30));
  light.setColor(QPalette::WindowText, Qt::white);
  setPalette(light);
  setAutoFillBackground(true);
}

void MainVideoLayer::watch(QWidget *child) {
  child->installEventFilter(this);
  child->setMouseTracking(true);
}

void MainVideoLayer::pressed() {
  // Qt tells double clicks but not triple ones: count presses that come
  // within the desktop's double-click time.
  if (lastPress_.isValid() && lastPress_.elapsed() <= QApplication::doubleClickInterval()) ++clickCount_;
  else clickCount_ = 1;
  // Time runs from the previous press, not the first: with a 400 ms interval, presses at 0, 300
  // and 600 ms count 1, 2 and 3.
  lastPress_.start();
}

void MainVideoLayer::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) pressed();
}

void MainVideoLayer::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) mouseUp(clickCount_);
}

bool MainVideoLayer::eventFilter(QObject *watched, QEvent *event) {
  // Qt reports the second press of a quick pair as a double click in place of a press, so both
  // types must count.
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) pressed();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) mouseUp(clickCount_);
  }
  return QWidget::eventFilter(watched, event);
}

// A double click passes through here twice: the first release toggles the bars, the second toggles
// full screen. Counts of three or more do nothing.
void MainVideoLayer::mouseUp(int clickCount) {
  CallMainContentController *pane = mainContentController;
  if (!pane) return;
  if (clickCount == 1) {
    if (pane->toolbarIsShown) pane->hideToolbars();
    else pane->showToolbars();
  } else if (clickCount == 2) {
    pane->toggleWindowFullScreen();
  }
}
