/*
 * Fixes the text format before any text is set, then changes copies of the label's font and
 * palette and sets them back on it.
 */
#include "phone/hollin/desktop/app/view/customviews/PlainLabel.h"

QLabel *makePlainLabel(QWidget *parent, const char *objectName, int pixels, const QColor &colour, bool bold) {
  auto *l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(objectName));
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(pixels);
  f.setBold(bold);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  return l;
}
