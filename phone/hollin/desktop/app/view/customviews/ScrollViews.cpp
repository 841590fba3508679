#include "phone/hollin/desktop/app/view/customviews/ScrollViews.h"

#include <QCoreApplication>

bool handWheelTo(QWheelEvent *event, QWidget *target) {
  if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) target = area->viewport();
  QWheelEvent copy(target->mapFromGlobal(event->globalPosition()), event->globalPosition(), event->pixelDelta(),
                   event->angleDelta(), event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                   event->source());
  copy.accept();
  QCoreApplication::sendEvent(target, &copy);
  return copy.isAccepted();
}

NonScrollingScrollView::NonScrollingScrollView(QWidget *parent) : QScrollArea(parent) {}

void NonScrollingScrollView::wheelEvent(QWheelEvent *event) {
  event->accept();
  // Qt passes a forwarded wheel event to no one else: it goes up the
  // parents here until one takes it, as the platform's responders do.
  for (QWidget *next = parentWidget(); next != nullptr; next = next->parentWidget())
    if (handWheelTo(event, next) || next->isWindow()) break;
}
