#include "phone/hollin/desktop/app/view/custom_views/ScrollViews.h"

#include <QCoreApplication>
#include <QWheelEvent>

namespace {

// Delivers a copy of the wheel event to the target (to the viewport of a
// scroll area, where scrolling is handled); true when the target took it.
bool forwardWheel(QWheelEvent *event, QWidget *target) {
  if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) target = area->viewport();
  QWheelEvent copy(target->mapFromGlobal(event->globalPosition()), event->globalPosition(), event->pixelDelta(),
                   event->angleDelta(), event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                   event->source());
  copy.accept();
  QCoreApplication::sendEvent(target, &copy);
  return copy.isAccepted();
}

}  // namespace

NonScrollingScrollView::NonScrollingScrollView(QWidget *parent) : QScrollArea(parent) {}

void NonScrollingScrollView::wheelEvent(QWheelEvent *event) {
  event->accept();
  // Qt passes a forwarded wheel event to no one else: it goes up the
  // parents here until one takes it, as the platform's responders do.
  for (QWidget *next = parentWidget(); next != nullptr; next = next->parentWidget())
    if (forwardWheel(event, next) || next->isWindow()) break;
}

QZScrollView::QZScrollView(QWidget *parent) : QScrollArea(parent) {}

void QZScrollView::wheelEvent(QWheelEvent *event) {
  if (!scrollDelegate) return QScrollArea::wheelEvent(event);
  event->accept();
  forwardWheel(event, scrollDelegate);
}
