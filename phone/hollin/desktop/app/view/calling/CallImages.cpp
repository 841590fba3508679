#include "phone/hollin/desktop/app/view/calling/CallImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

namespace {
constexpr int side = 24;

void drawMic(QPainter &p, const QColor &colour, double level) {
  const QRectF capsule(8, 2, 8, 13);
  QPainterPath body;
  body.addRoundedRect(capsule, 4, 4);
  p.setPen(QPen(colour, 1.6));
  p.drawPath(body);
  if (level > 0) {
    // The level fills the capsule from the bottom.
    QRectF fill = capsule.adjusted(1.5, 1.5, -1.5, -1.5);
    fill.setTop(fill.bottom() - fill.height() * level);
    p.fillRect(fill, QColor(60, 200, 90));
  }
  p.drawArc(QRectF(5, 7, 14, 12), 180 * 16, 180 * 16);
  p.drawLine(QPointF(12, 19), QPointF(12, 22));
}
}  // namespace

QPixmap callImage(const QString &name) {
  static const QRegularExpression level("^MicLevel(0|12|25|37|50|62|75|87|100)$");
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(46, 44, 46), red(220, 50, 50);
  const QRegularExpressionMatch m = level.match(name);
  if (m.hasMatch()) drawMic(p, ink, m.captured(1).toInt() / 100.0);
  else if (name == "micFull") drawMic(p, ink, 0);
  else if (name == "micFullOffTint" || name == "micFullOff" || name == "micOffIndicator") {
    drawMic(p, red, 0);
    p.drawLine(QPointF(4, 3), QPointF(20, 21));
  } else if (name == "video" || name == "videoOffTint" || name == "videoOff") {
    p.setPen(QPen(name == "video" ? ink : red, 1.6));
    p.drawRoundedRect(QRectF(2, 7, 14, 11), 2, 2);
    p.drawPolygon(QPolygonF({QPointF(16, 11), QPointF(22, 8), QPointF(22, 17), QPointF(16, 14)}));
    if (name != "video") p.drawLine(QPointF(3, 3), QPointF(21, 21));
  } else if (name == "screenshare" || name == "screenshareStop") {
    p.setPen(QPen(name == "screenshare" ? ink : Qt::white, 1.6));
    p.drawRect(QRectF(3, 4, 18, 12));
    p.drawLine(QPointF(12, 16), QPointF(12, 21));
  } else if (name == "record_start" || name == "record_end") {
    p.setBrush(red);
    p.setPen(Qt::NoPen);
    if (name == "record_start") p.drawEllipse(QRectF(6, 6, 12, 12));
    else p.drawRect(QRectF(7, 7, 10, 10));
  } else if (name == "fullscreen_start" || name == "fullscreen_end") {
    p.setPen(QPen(ink, 1.6));
    p.drawRect(QRectF(4, 4, 16, 16));
  } else if (name == "presenterAdd" || name == "presenterRemove") {
    p.setPen(QPen(ink, 1.6));
    p.drawEllipse(QRectF(5, 3, 8, 8));
    p.drawArc(QRectF(2, 12, 14, 12), 0, 180 * 16);
    p.drawLine(QPointF(16, 15), QPointF(22, 15));
    if (name == "presenterAdd") p.drawLine(QPointF(19, 12), QPointF(19, 18));
  } else if (name == "chat") {
    // Drawn rather than an emoji, which most desktop fonts lack.
    p.setPen(QPen(ink, 1.6));
    p.drawRoundedRect(QRectF(3, 4, 18, 12), 4, 4);
    p.drawPolyline(QPolygonF({QPointF(8, 16), QPointF(7, 21), QPointF(12, 16)}));
  } else if (name == "hangup") {
    p.setPen(QPen(Qt::white, 3));
    p.drawArc(QRectF(3, 8, 18, 12), 20 * 16, 140 * 16);
  } else {
    p.end();
    return QPixmap();
  }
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
