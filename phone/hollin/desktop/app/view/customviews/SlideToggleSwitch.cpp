/*
 * Draws a switch from a knob position and three colours. A release flips the logical state at
 * once, while a group of animations moves the position and the track's two colours to their end
 * values, each step asking for a repaint. The knob's colour is not animated: press and release set
 * it directly.
 */
#include "phone/hollin/desktop/app/view/customviews/SlideToggleSwitch.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

SlideToggleSwitch::SlideToggleSwitch(QWidget *parent) : QWidget(parent) {}

QRectF SlideToggleSwitch::knobRect() const {
  // One point inside the track at either end.
  const double diameter = height() - 2;
  // At 44 by 24 the knob is 22 wide and travels 20, so its left edge goes from 1 to 21 and its
  // right edge ends at 43. A track too narrow for it gives no travel.
  const double travel = std::max(0.0, width() - 2 - diameter);
  return QRectF(1 + travel * knobPosition_, 1, diameter, diameter);
}

void SlideToggleSwitch::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = height() / 2.0;
  QPainterPath track;
  // Inset by half the pen's width, so the 1-wide border stays inside the widget.
  track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  p.fillPath(track, trackFill_);
  p.strokePath(track, QPen(trackBorder_, 1));
  QPainterPath knob;
  knob.addEllipse(knobRect());
  p.fillPath(knob, knobFill_);
  p.strokePath(knob, QPen(QColor(0, 0, 0, 40), 0.5));
}

void SlideToggleSwitch::mousePressEvent(QMouseEvent *event) {
  event->accept();
  knobFill_ = palette().color(QPalette::Highlight);
  update();
}

void SlideToggleSwitch::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  // A release anywhere toggles.
  const bool switchingOn = state_ == State::off;
  state_ = switchingOn ? State::on : State::off;
  animateTo(switchingOn);
  knobFill_ = Qt::white;
  update();
  // Called last, so it reads the new state(), though the slide has only begun.
  if (action) action();
}

void SlideToggleSwitch::animateTo(bool on) {
  // A click during a slide starts the next one from where the knob is.
  if (animation_) {
    animation_->stop();
    animation_->deleteLater();
  }
  auto *group = new QParallelAnimationGroup(this);
  auto add = [&](const QVariant &from, const QVariant &to, std::function<void(const QVariant &)> apply) {
    auto *a = new QVariantAnimation(group);
    a->setDuration(500);
    a->setStartValue(from);
    a->setEndValue(to);
    connect(a, &QVariantAnimation::valueChanged, this, [this, apply](const QVariant &v) {
      apply(v);
      update();
    });
    group->addAnimation(a);
  };
  add(knobPosition_, on ? 1.0 : 0.0, [this](const QVariant &v) { knobPosition_ = v.toDouble(); });
  add(trackFill_, on ? fillOn() : fillOff(), [this](const QVariant &v) { trackFill_ = v.value<QColor>(); });
  add(trackBorder_, on ? fillOn() : borderOff(), [this](const QVariant &v) { trackBorder_ = v.value<QColor>(); });
  animation_ = group;
  group->start();
}
