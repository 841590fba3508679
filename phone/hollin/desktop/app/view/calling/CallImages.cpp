#include "phone/hollin/desktop/app/view/calling/CallImages.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

QPixmap callImage(const QString &name) {
  // Drawn once per name at the bars' picture size; the level meter asks
  // ten times a second.
  static QHash<QString, QPixmap> made;
  if (auto it = made.find(name); it != made.end()) return *it;
  QPixmap pixmap;
  QSvgRenderer renderer(":/assets/" + name + ".svg");
  if (!name.isEmpty() && renderer.isValid()) {
    pixmap = QPixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    renderer.render(&p);
  }
  made.insert(name, pixmap);
  return pixmap;
}

void showCallImage(QLabel *label, const QString &name) {
  if (!label) return;
  const QPixmap pixmap = callImage(name);
  if (pixmap.isNull()) label->clear();
  else label->setPixmap(pixmap);
  label->setProperty("imageName", pixmap.isNull() ? QString() : name);
}

QString shownImageName(const QLabel *label) { return label ? label->property("imageName").toString() : QString(); }
