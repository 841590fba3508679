#pragma once
// Scroll areas that hand wheel events on instead of scrolling themselves.

#include <QListView>
#include <QPointer>
#include <QScrollArea>
#include <QWheelEvent>

// Delivers a copy of the wheel turn to the target (to the viewport of a
// scroll area, where scrolling is handled); true when the target took it.
bool handWheelTo(QWheelEvent *event, QWidget *target);

// The wheel goes to the widget behind it (its parent), never scrolls this.
class NonScrollingScrollView : public QScrollArea {
  Q_OBJECT

 public:
  explicit NonScrollingScrollView(QWidget *parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent *event) override;
};

// With a scroll delegate the wheel scrolls the delegate instead (a list
// inside a scrolling sidebar moves the sidebar); without one it scrolls as
// usual. Any scrolling view can take the rule: a scroll area, a list.
template <class ScrollingView>
class QZScrolling : public ScrollingView {
 public:
  using ScrollingView::ScrollingView;
  QPointer<QWidget> scrollDelegate;

 protected:
  void wheelEvent(QWheelEvent *event) override {
    if (!scrollDelegate) return ScrollingView::wheelEvent(event);
    event->accept();
    handWheelTo(event, scrollDelegate);
  }
};

using QZScrollView = QZScrolling<QScrollArea>;
using QZListView = QZScrolling<QListView>;
