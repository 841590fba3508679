#pragma once
// Controls drawn without their track: scroll bars that show only their
// knob over whatever lies behind them (or over one colour), and a slider
// whose knob moves over a bar another widget draws (a level meter).

#include <QColor>
#include <QScrollBar>
#include <QSlider>
#include <optional>

class TransparentScroller : public QScrollBar {
  Q_OBJECT

 public:
  using QScrollBar::QScrollBar;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

class ScrollerWithBackground : public QScrollBar {
  Q_OBJECT

 public:
  using QScrollBar::QScrollBar;
  // White when none is given.
  std::optional<QColor> scrollerColour;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

class NoBarSlider : public QSlider {
  Q_OBJECT

 public:
  using QSlider::QSlider;

 protected:
  void paintEvent(QPaintEvent *event) override;
};
