#pragma once
// The second small picture over the call's main video: the shared screen
// or the remote camera. A click (not the end of a drag) goes to its
// delegate, which swaps the two pictures.

#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"

class ShareViewDelegate {
 public:
  virtual ~ShareViewDelegate() = default;
  virtual void shareViewClicked() = 0;
};

class ShareView : public VideoLayer {
  Q_OBJECT
 public:
  explicit ShareView(QWidget *parent = nullptr, VideoGl gl = VideoGl::hardware);
  ShareViewDelegate *delegate = nullptr;
  // True while the main surface shows the remote camera and this view the
  // shared screen.
  bool mainVideoIsCamera = false;
  QPointF mousePosInView;
  bool isBeingDragged = false;

 protected:
  void mouseReleaseEvent(QMouseEvent *event) override;
};
