/*
 * Keeps the whole text in full_ and cuts it anew for the current width on each resize, so a
 * widened label regains letters it lost.
 */
#include "phone/hollin/desktop/app/view/customviews/ElidedLabel.h"

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setMinimumWidth(1);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  elide();
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
