#pragma once
// A small pop-up at the edge of an anchor widget, with an arrow pointing at
// the anchor. The content is a child widget laid out inside the frame. It
// closes on a click outside it (a Qt popup) and says so with `closed`, so
// owners can undo what opening it did (such as locking the call's bars).
// A semitransient one (a warning) takes neither the pointer nor the
// keyboard: it closes when the user clicks in the anchor's window, or that
// window goes.

#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>
#include <QWindow>

class PopoverWindow : public QWidget {
  Q_OBJECT
 public:
  // Which side of the anchor's rectangle the popover opens on.
  enum class Edge { below, above };
  enum class Behaviour { transient, semitransient };
  explicit PopoverWindow(QWidget *content, QWidget *parent = nullptr);
  // Before the first showing.
  void setBehaviour(Behaviour behaviour);
  Behaviour behaviour() const { return behaviour_; }

  QWidget *content() const { return content_; }
  void setFrameColor(const QColor &colour);
  QColor frameColor() const { return frame_; }
  // Shows the popover against `rect` (in the anchor's coordinates).
  void showRelativeTo(QWidget *anchor, const QRect &rect, Edge edge);
  Edge edge() const { return edge_; }
  QPointer<QWidget> anchor() const { return anchor_; }

 signals:
  void closed();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  static constexpr int arrow_ = 8;
  QPainterPath outline() const;
  Behaviour behaviour_ = Behaviour::transient;
  QPointer<QWidget> watched_;
  // Its platform window, which sees every click before the widgets do.
  QPointer<QWindow> watchedWindow_;
  QWidget *content_;
  QPointer<QWidget> anchor_;
  QColor frame_ = QColor(250, 250, 250);
  Edge edge_ = Edge::below;
};
