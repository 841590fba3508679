/*
 * Shows a content widget in a frameless window whose visible shape, a rounded body plus an arrow,
 * is worked out by outline(). showRelativeTo() picks the side and position, and edge_ and anchor_
 * then tell outline() where the arrow goes. The same path serves both the window mask and the
 * painting, so the mask has to be set again whenever the window moves or changes size. A transient
 * popover relies on Qt's popup handling to close; a semitransient one watches the anchor's window
 * through an event filter.
 */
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
  // The side with the arrow gets 8 more pixels, so the content stays clear of it.
  layout->setContentsMargins(10, 10 + arrow_, 10, 10);
  layout->addWidget(content_);
}

void PopoverWindow::setBehaviour(Behaviour behaviour) {
  behaviour_ = behaviour;
  if (behaviour == Behaviour::semitransient) {
    // Qt hides a window when its flags are replaced, so this has to happen before the popover is
    // on the screen.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
  } else {
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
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
  // The size must be final here, as place() computes from width() and height().
  adjustSize();
  const auto place = [&](Edge side) {
    const QPoint centre =
        anchor->mapToGlobal(QPoint(rect.center().x(), side == Edge::below ? rect.bottom() : rect.top()));
    return QPoint(centre.x() - width() / 2, side == Edge::below ? centre.y() : centre.y() - height());
  };
  QPoint at = place(edge);
  if (QScreen *s = anchor->screen()) {
    const QRect area = s->availableGeometry();
    // The other side where this one runs off the screen.
    const Edge other = edge == Edge::below ? Edge::above : Edge::below;
    // This stays valid after the margins are swapped below: top and bottom add up to 28 on either
    // side, so the height does not change.
    const QPoint flipped = place(other);
    // Example: a popover 120 high below an anchor ending at y = 1000 would reach 1119 on a screen
    // ending at 1079. Above an anchor starting at 970 it spans 850 to 969, so it flips. If neither
    // side fits, the requested one is kept.
    if ((at.y() < area.top() || at.y() + height() - 1 > area.bottom()) && flipped.y() >= area.top() &&
        flipped.y() + height() - 1 <= area.bottom()) {
      edge_ = other;
      if (auto *l = qobject_cast<QVBoxLayout *>(layout()))
        l->setContentsMargins(10, other == Edge::below ? 10 + arrow_ : 10, 10, other == Edge::above ? 10 + arrow_ : 10);
      adjustSize();
      at = place(other);
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow; a popover wider than the screen starts at its left edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  }
  move(at);
  if (behaviour_ == Behaviour::semitransient) {
    // A popover shown again at another anchor must stop watching the earlier window, or clicks
    // there would still close it.
    if (watched_) watched_->removeEventFilter(this);
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watched_ = anchor->window();
    watched_->installEventFilter(this);
    watchedWindow_ = watched_->windowHandle();
    if (watchedWindow_) watchedWindow_->installEventFilter(this);
  }
  setMask(QRegion(outline().toFillPolygon().toPolygon()));
  show();
}

bool PopoverWindow::eventFilter(QObject *watched, QEvent *event) {
  // The filters stay installed after closing, so events that come while hidden are ignored here.
  if (!isVisible()) return false;
  if ((watched == watchedWindow_.data() && event->type() == QEvent::MouseButtonPress) ||
      (watched == watched_.data() && (event->type() == QEvent::Hide || event->type() == QEvent::Close)))
    close();
  // The event is never swallowed: the click that closes the popover still reaches the widget under
  // it.
  return false;
}

void PopoverWindow::moveEvent(QMoveEvent *event) {
  QWidget::moveEvent(event);
  // The arrow follows the anchor, wherever the frame went.
  setMask(QRegion(outline().toFillPolygon().toPolygon()));
  update();
}

void PopoverWindow::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Without a compositor the corners outside the frame would show black.
  setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

void PopoverWindow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(outline(), frame_);
}

QPainterPath PopoverWindow::outline() const {
  const bool below = edge_ == Edge::below;
  QRectF body = QRectF(rect()).adjusted(0.5, below ? arrow_ : 0.5, -0.5, below ? -0.5 : -arrow_);
  QPainterPath path;
  path.addRoundedRect(body, 6, 6);
  // The arrow points at the anchor's centre, wherever the popover was
  // pushed to stay on the screen.
  qreal x = width() / 2.0;
  // The limits keep the tip 12 pixels from either end, so the arrow's base, 8 to each side, stays
  // within the window. Once the anchor is destroyed, the arrow falls back to the middle.
  if (anchor_) x = std::clamp<qreal>(mapFromGlobal(anchor_->mapToGlobal(anchor_->rect().center())).x(), 12, width() - 12);
  QPainterPath tip;
  // The arrow's base reaches one pixel into the body, so that the two shapes join without a seam.
  if (below) tip.addPolygon(QPolygonF({QPointF(x - arrow_, arrow_ + 1), QPointF(x, 0), QPointF(x + arrow_, arrow_ + 1)}));
  else
    tip.addPolygon(QPolygonF({QPointF(x - arrow_, height() - arrow_ - 1), QPointF(x, height()),
                              QPointF(x + arrow_, height() - arrow_ - 1)}));
  return path.united(tip);
}

void PopoverWindow::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  // Sent on hiding, which covers a popup dismissed by Qt as well as a call to close().
  emit closed();
}
