/*
 * Draws the meter: setValue stores a changed value and asks for a repaint, and paintEvent fills
 * the track by shownValue's share of the maximum.
 */
#include "phone/hollin/desktop/app/preferences/LevelMeter.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

LevelMeter::LevelMeter(QWidget *parent) : QWidget(parent) { setMinimumSize(120, 12); }

double LevelMeter::shownValue() const { return std::clamp(value_, 0.0, maximum); }

void LevelMeter::setValue(double value) {
  if (value == value_) return;
  value_ = value;
  update();
}

void LevelMeter::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bar(0, height() / 2.0 - 1.5, width(), 3);
  QPainterPath track;
  track.addRoundedRect(bar, 1.5, 1.5);
  p.fillPath(track, QColor(0xd8, 0xdb, 0xe0));
  QRectF filled = bar;
  filled.setWidth(bar.width() * shownValue() / maximum);
  // Clipping to the track rounds the fill's ends too. In a box 120 wide, a value of 12 fills 60.
  p.setClipPath(track);
  p.fillRect(filled, QColor(0x27, 0xae, 0x60));
}
