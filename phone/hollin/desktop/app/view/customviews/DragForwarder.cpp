/*
 * Routes drag events from a view to the screen enclosing it and writes the screen's reply back
 * into the event. The view-based calls first check that the drag carries local files and look up
 * the destination, then hand over to the calls that take a destination directly. No destination
 * means the drag is refused.
 */
#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

#include <QMimeData>
#include <QUrl>

namespace {

// One URL that is not a local file refuses the whole drag, even when the others are files.
bool carriesFiles(const QDropEvent *event) {
  const QMimeData *data = event->mimeData();
  if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) return false;
  for (const QUrl &url : data->urls())
    if (!url.isLocalFile()) return false;
  return true;
}

void answer(QDropEvent *event, Qt::DropAction action) {
  if (action == Qt::IgnoreAction) {
    // Ignoring alone leaves the proposed action in the answer, which an X
    // drag source reads as taken.
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
    return;
  }
  event->setDropAction(action);
  event->accept();
}

}  // namespace

// The search starts at the parent, so the view itself is never considered. The second cast gives
// null for a screen that takes no drops, which ends the search there.
DraggingDestination *DragForwarding::destination(QWidget *view) {
  for (QWidget *w = view->parentWidget(); w != nullptr; w = w->parentWidget())
    if (dynamic_cast<ScreenRoot *>(w) != nullptr) return dynamic_cast<DraggingDestination *>(w);
  return nullptr;
}

namespace {

DraggingDestination *filesDestination(QWidget *view, const QDropEvent *event) {
  return carriesFiles(event) ? DragForwarding::destination(view) : nullptr;
}

}  // namespace

void DragForwarding::enter(QWidget *view, QDragEnterEvent *event) { enterTo(filesDestination(view, event), event); }

void DragForwarding::move(QWidget *view, QDragMoveEvent *event) { moveTo(filesDestination(view, event), event); }

// A leave event carries no data, so the file check cannot be made here.
void DragForwarding::leave(QWidget *view) { leaveFrom(destination(view)); }

// No leave follows a drop, so the drop also ends the drag at the screen.
void DragForwarding::drop(QWidget *view, QDropEvent *event) { dropOn(filesDestination(view, event), event); }

void DragForwarding::enterTo(DraggingDestination *destination, QDragEnterEvent *event) {
  answer(event, destination ? destination->draggingEntered(event) : Qt::IgnoreAction);
}

void DragForwarding::moveTo(DraggingDestination *destination, QDragMoveEvent *event) {
  answer(event, destination ? destination->draggingUpdated(event) : Qt::IgnoreAction);
}

void DragForwarding::leaveFrom(DraggingDestination *destination) {
  if (destination) destination->draggingExited();
}

void DragForwarding::dropOn(DraggingDestination *destination, QDropEvent *event) {
  const bool taken = destination && destination->performDragOperation(event);
  // The exit follows a failed drop as well, so the screen can drop its drag state either way.
  if (destination) destination->draggingExited();
  // Answers copy even when a move was proposed, so the source is not told to remove its files.
  answer(event, taken ? Qt::CopyAction : Qt::IgnoreAction);
}

DragForwarderView::DragForwarderView(QWidget *parent) : QWidget(parent) { setAcceptDrops(true); }

DragForwarderImageView::DragForwarderImageView(QWidget *parent) : QLabel(parent) { setAcceptDrops(true); }
