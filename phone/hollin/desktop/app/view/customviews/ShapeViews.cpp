/*
 * Paints a filled ellipse whose size is fixed at construction, and presets a rounded box's fill
 * and corners.
 */
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

#include <QPainter>
#include <QPainterPath>

// The ellipse starts at (0, 0), because painting uses the view's own coordinates, not the
// parent's.
CircleView::CircleView(const QRect &frame, QWidget *parent) : QWidget(parent), circle_(QPointF(0, 0), frame.size()) {
  setGeometry(frame);
}

void CircleView::setFillColor(const QColor &colour) {
  fill_ = colour;
  update();
}

void CircleView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addEllipse(circle_);
  p.fillPath(path, fill_);
}

RoundedBoxView::RoundedBoxView(QWidget *parent) : BoxView(parent) {
  setFillColor(Qt::black);
  setCornerRadius(3);
}
