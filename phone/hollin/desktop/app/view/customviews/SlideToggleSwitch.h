#pragma once
// An animated on/off switch: a pill-shaped track with a round knob that
// slides right and turns the track green when switched on, and slides back
// over a pale grey track when switched off. Every click toggles it.

#include <QColor>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

class SlideToggleSwitch : public QWidget {
  Q_OBJECT

 public:
  enum class State { on, off };

  explicit SlideToggleSwitch(QWidget *parent = nullptr);

  State state() const { return state_; }
  std::function<void()> action;

  static QColor fillOn() { return QColor::fromRgbF(76 / 255.f, 217 / 255.f, 100 / 255.f, 1.0f); }
  static QColor fillOff() { return QColor::fromRgbF(217 / 255.f, 219 / 255.f, 225 / 255.f, 0.5f); }
  static QColor borderOff() { return QColor::fromRgbF(201 / 255.f, 204 / 255.f, 211 / 255.f, 0.5f); }

  // What is drawn now.
  QColor trackFill() const { return trackFill_; }
  QColor trackBorder() const { return trackBorder_; }
  QColor knobFill() const { return knobFill_; }
  QRectF knobRect() const;
  // The running (or last) toggle animation, 0.5 s long; absent before the
  // first toggle.
  QParallelAnimationGroup *animation() const { return animation_; }

  QSize sizeHint() const override { return QSize(44, 24); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  void animateTo(bool on);
  State state_ = State::off;
  // 0 with the knob at the left end of the track, 1 at the right end.
  double knobPosition_ = 0;
  QColor trackFill_ = fillOff();
  QColor trackBorder_ = borderOff();
  QColor knobFill_ = Qt::white;
  QPointer<QParallelAnimationGroup> animation_;
};
