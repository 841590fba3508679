#pragma once
// Scroll areas that hand wheel events on instead of scrolling themselves.

#include <QPointer>
#include <QScrollArea>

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
// usual.
class QZScrollView : public QScrollArea {
  Q_OBJECT

 public:
  explicit QZScrollView(QWidget *parent = nullptr);
  QPointer<QWidget> scrollDelegate;

 protected:
  void wheelEvent(QWheelEvent *event) override;
};
