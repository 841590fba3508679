/*
 * Widgets that paint a plain background or a label and report mouse presses to an optional
 * delegate, which they do not own.
 */
#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"

#include <QMouseEvent>
#include <QPainter>

ClickableView::ClickableView(QWidget *parent) : QWidget(parent) {}

void ClickableView::setAlphaValue(double alpha) {
  alpha_ = alpha;
  update();
}

void ClickableView::setBackgroundColour(const QColor &colour) {
  background_ = colour;
  update();
}

void ClickableView::paintEvent(QPaintEvent *) {
  if (background_.alpha() == 0 || alpha_ <= 0) return;
  QPainter p(this);
  // Multiplies with the colour's own alpha: a half transparent colour at 0.5 is painted at about a
  // quarter.
  p.setOpacity(alpha_);
  p.fillRect(rect(), background_);
}

void ClickableView::mousePressEvent(QMouseEvent *event) {
  // Accepting keeps Qt from passing the press on to the parent widget.
  event->accept();
  if (delegate != nullptr) delegate->clickableViewClicked();
}

void ClickableView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }

ClickableTextField::ClickableTextField(QWidget *parent) : QLabel(parent) {
  // Such fields show names and titles from peers: markup in them stays text.
  setTextFormat(Qt::PlainText);
}

void ClickableTextField::mousePressEvent(QMouseEvent *event) {
  QLabel::mousePressEvent(event);
  if (clickableDelegate != nullptr) clickableDelegate->textFieldClicked(event, objectName());
}
