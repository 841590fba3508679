#include "phone/hollin/desktop/app/view/custom_views/ScrollViews.h"

#include <QCoreApplication>
#include <QWheelEvent>

namespace {

// Delivers a copy of the wheel event to the target (to the viewport of a
// scroll area, where scrolling is handled).
void forwardWheel(QWheelEvent *event, QWidget *target) {
  if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) target = area->viewport();
  QWheelEvent copy(target->mapFromGlobal(event->globalPosition()), event->globalPosition(), event->pixelDelta(),
                   event->angleDelta(), event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                   event->source());
  QCoreApplication::sendEvent(target, &copy);
}

}  // namespace

NonScrollingScrollView::NonScrollingScrollView(QWidget *parent) : QScrollArea(parent) {}

void NonScrollingScrollView::wheelEvent(QWheelEvent *event) {
  event->accept();
  if (QWidget *next = parentWidget()) forwardWheel(event, next);
}

QZScrollView::QZScrollView(QWidget *parent) : QScrollArea(parent) {}

void QZScrollView::wheelEvent(QWheelEvent *event) {
  if (!scrollDelegate) return QScrollArea::wheelEvent(event);
  event->accept();
  forwardWheel(event, scrollDelegate);
}
