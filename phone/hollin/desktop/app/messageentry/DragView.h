#pragma once
// The drop target of a conversation's pane: a file dragged over the pane
// (or over its strip, which hands drags here) shows a blue overlay and
// becomes the conversation's attachment when dropped, but only where the
// conversation takes files. Only the first file of a drag is taken, and
// only a local regular file.

#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

class DragView : public DragRelaying<QWidget>, public DraggingDestination {
  Q_OBJECT
 public:
  explicit DragView(QWidget *parent = nullptr);
  std::weak_ptr<ChatViewModel> viewModel;
  QWidget *overlay() const { return overlay_; }
  bool overlayShown() const;

  Qt::DropAction draggingEntered(QDropEvent *event) override;
  Qt::DropAction draggingUpdated(QDropEvent *event) override;
  void draggingExited() override;
  bool performDragOperation(QDropEvent *event) override;

 protected:
  DraggingDestination *dragDestination() override { return this; }
  void resizeEvent(QResizeEvent *event) override;

 private:
  std::shared_ptr<MessageEntryViewModel> entryViewModel() const;
  bool allowed() const;
  QWidget *overlay_;
};
