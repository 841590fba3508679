/*
 * Passes a click on the view to its delegate; a release that ends a drag only clears
 * isBeingDragged.
 */
#include "phone/hollin/desktop/app/view/calling/ShareView.h"

#include <QMouseEvent>

ShareView::ShareView(QWidget *parent, VideoGl gl) : VideoLayer(parent, gl) { setObjectName("shareView"); }

void ShareView::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  if (isBeingDragged) {
    isBeingDragged = false;
    return;
  }
  if (delegate) delegate->shareViewClicked();
}
