/*
 * Paints scroll bars and a slider without their tracks by asking the control's style for a single
 * part. Each paintEvent() fills a style option from the control's present state and hands it to
 * drawOnly(), which narrows it to the knob.
 */
#include "phone/hollin/desktop/app/view/customviews/KnobOnlyControls.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionSlider>

namespace {

// Draws the one part of the control, as its style draws it.
void drawOnly(QWidget *control, QStyleOptionSlider option, QStyle::ComplexControl kind, QStyle::SubControl part) {
  QPainter p(control);
  option.subControls = part;
  control->style()->drawComplexControl(kind, &option, &p, control);
}

}  // namespace

void TransparentScroller::paintEvent(QPaintEvent *) {
  QStyleOptionSlider option;
  initStyleOption(&option);
  drawOnly(this, option, QStyle::CC_ScrollBar, QStyle::SC_ScrollBarSlider);
}

void ScrollerWithBackground::paintEvent(QPaintEvent *event) {
  // This temporary painter ends with the statement, before drawOnly() opens its own on the same
  // widget.
  QPainter(this).fillRect(event->rect(), scrollerColour.value_or(Qt::white));
  QStyleOptionSlider option;
  initStyleOption(&option);
  drawOnly(this, option, QStyle::CC_ScrollBar, QStyle::SC_ScrollBarSlider);
}

void NoBarSlider::paintEvent(QPaintEvent *) {
  QStyleOptionSlider option;
  initStyleOption(&option);
  drawOnly(this, option, QStyle::CC_Slider, QStyle::SC_SliderHandle);
}
