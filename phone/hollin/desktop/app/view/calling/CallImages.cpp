/*
 * Fetches call pictures through namedImage() and puts them on labels, storing an empty name when
 * no picture came, so that shownImageName() matches what the label shows.
 */
#include "phone/hollin/desktop/app/view/calling/CallImages.h"

#include "phone/hollin/desktop/app/images/NamedImages.h"

QPixmap callImage(const QString &name) { return namedImage(name, QSize(24, 24)); }

void showCallImage(QLabel *label, const QString &name) {
  if (!label) return;
  const QPixmap pixmap = callImage(name);
  if (pixmap.isNull()) label->clear();
  else label->setPixmap(pixmap);
  markImageName(label, pixmap.isNull() ? QString() : name);
}

QString shownImageName(const QLabel *label) { return label ? label->property("imageName").toString() : QString(); }
