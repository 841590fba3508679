#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"

#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

PopoverWindow::PopoverWindow(QWidget *content, QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint), content_(content) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10 + arrow_, 10, 10);
  layout->addWidget(content_);
}

void PopoverWindow::setFrameColor(const QColor &colour) {
  frame_ = colour;
  update();
}

void PopoverWindow::showRelativeTo(QWidget *anchor, const QRect &rect, Edge edge) {
  anchor_ = anchor;
  edge_ = edge;
  if (auto *l = qobject_cast<QVBoxLayout *>(layout()))
    l->setContentsMargins(10, edge == Edge::below ? 10 + arrow_ : 10, 10, edge == Edge::above ? 10 + arrow_ : 10);
  adjustSize();
  const QPoint centre = anchor->mapToGlobal(QPoint(rect.center().x(), edge == Edge::below ? rect.bottom() : rect.top()));
  QPoint at(centre.x() - width() / 2, edge == Edge::below ? centre.y() : centre.y() - height());
  if (QScreen *s = anchor->screen()) {
    const QRect area = s->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  }
  move(at);
  show();
}

void PopoverWindow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool below = edge_ == Edge::below;
  QRectF body = QRectF(rect()).adjusted(0.5, below ? arrow_ : 0.5, -0.5, below ? -0.5 : -arrow_);
  QPainterPath path;
  path.addRoundedRect(body, 6, 6);
  // The arrow points at the anchor's centre, wherever the popover was
  // pushed to stay on the screen.
  qreal x = width() / 2.0;
  if (anchor_) x = std::clamp<qreal>(mapFromGlobal(anchor_->mapToGlobal(anchor_->rect().center())).x(), 12, width() - 12);
  QPainterPath tip;
  if (below) tip.addPolygon(QPolygonF({QPointF(x - arrow_, arrow_ + 1), QPointF(x, 0), QPointF(x + arrow_, arrow_ + 1)}));
  else
    tip.addPolygon(QPolygonF({QPointF(x - arrow_, height() - arrow_ - 1), QPointF(x, height()),
                              QPointF(x + arrow_, height() - arrow_ - 1)}));
  p.fillPath(path.united(tip), frame_);
}

void PopoverWindow::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  emit closed();
}
