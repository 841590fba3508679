#pragma once
// Views that take file drops for the screen they sit in: every drag over
// them goes to the first enclosing screen (a widget that is a
// ScreenRoot) when that screen takes drops, and is refused otherwise;
// screens further out are not asked. Only file URLs are taken.

#include <QDropEvent>
#include <QLabel>
#include <QWidget>

// Marks the root widget of a screen.
class ScreenRoot {
 public:
  virtual ~ScreenRoot() = default;
};

// A screen that takes dragged files.
class DraggingDestination {
 public:
  virtual ~DraggingDestination() = default;
  virtual Qt::DropAction draggingEntered(QDropEvent *event) = 0;
  virtual Qt::DropAction draggingUpdated(QDropEvent *event) { return draggingEntered(event); }
  virtual void draggingExited() {}
  virtual bool performDragOperation(QDropEvent *event) = 0;
};

// The forwarding itself, shared by the view and the picture view.
class DragForwarding {
 public:
  // The destination of the first enclosing screen, if it takes drops.
  static DraggingDestination *destination(QWidget *view);
  static void enter(QWidget *view, QDragEnterEvent *event);
  static void move(QWidget *view, QDragMoveEvent *event);
  static void leave(QWidget *view);
  static void drop(QWidget *view, QDropEvent *event);
  // The same for a destination known already, whatever the drag carries
  // (null: refused); a drop ends with the destination's exit.
  static void enterTo(DraggingDestination *destination, QDragEnterEvent *event);
  static void moveTo(DraggingDestination *destination, QDragMoveEvent *event);
  static void leaveFrom(DraggingDestination *destination);
  static void dropOn(DraggingDestination *destination, QDropEvent *event);
};

// A view whose drags all go to one destination of its choosing.
template <class Base>
class DragRelaying : public Base {
 public:
  using Base::Base;

 protected:
  virtual DraggingDestination *dragDestination() = 0;
  void dragEnterEvent(QDragEnterEvent *event) override { DragForwarding::enterTo(dragDestination(), event); }
  void dragMoveEvent(QDragMoveEvent *event) override { DragForwarding::moveTo(dragDestination(), event); }
  void dragLeaveEvent(QDragLeaveEvent *) override { DragForwarding::leaveFrom(dragDestination()); }
  void dropEvent(QDropEvent *event) override { DragForwarding::dropOn(dragDestination(), event); }
};

class DragForwarderView : public QWidget {
  Q_OBJECT

 public:
  explicit DragForwarderView(QWidget *parent = nullptr);

 protected:
  void dragEnterEvent(QDragEnterEvent *event) override { DragForwarding::enter(this, event); }
  void dragMoveEvent(QDragMoveEvent *event) override { DragForwarding::move(this, event); }
  void dragLeaveEvent(QDragLeaveEvent *) override { DragForwarding::leave(this); }
  void dropEvent(QDropEvent *event) override { DragForwarding::drop(this, event); }
};

class DragForwarderImageView : public QLabel {
  Q_OBJECT

 public:
  explicit DragForwarderImageView(QWidget *parent = nullptr);

 protected:
  void dragEnterEvent(QDragEnterEvent *event) override { DragForwarding::enter(this, event); }
  void dragMoveEvent(QDragMoveEvent *event) override { DragForwarding::move(this, event); }
  void dragLeaveEvent(QDragLeaveEvent *) override { DragForwarding::leave(this); }
  void dropEvent(QDropEvent *event) override { DragForwarding::drop(this, event); }
};
