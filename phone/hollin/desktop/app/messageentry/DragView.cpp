#include "phone/hollin/desktop/app/messageentry/DragView.h"

#include <QMimeData>
#include <QPainter>


namespace {

// Translucent blue with a thick border, over everything, taking no input.
class DragOverlay : public QWidget {
 public:
  explicit DragOverlay(QWidget *parent) : QWidget(parent) {
    setObjectName("dragOverlay");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(66, 164, 223, static_cast<int>(0.45 * 255)));
    QPen pen(QColor(66, 164, 223, static_cast<int>(0.7 * 255)));
    pen.setWidth(4);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.drawRect(rect().adjusted(2, 2, -2, -2));
  }
};

}  // namespace

DragView::DragView(QWidget *parent) : DragRelaying<QWidget>(parent), overlay_(new DragOverlay(this)) {
  setObjectName("dragView");
  setAcceptDrops(true);
}

bool DragView::overlayShown() const { return overlay_->isVisible(); }

std::shared_ptr<MessageEntryViewModel> DragView::entryViewModel() const {
  std::shared_ptr<ChatViewModel> chat = viewModel.lock();
  return chat ? chat->messageEntryViewModel : nullptr;
}

bool DragView::allowed() const {
  std::shared_ptr<MessageEntryViewModel> vm = entryViewModel();
  return vm && vm->attachmentsEnabled;
}

Qt::DropAction DragView::draggingEntered(QDropEvent *event) {
  if (!allowed() || !event->mimeData()->hasUrls()) return Qt::IgnoreAction;
  overlay_->setGeometry(rect());
  overlay_->show();
  overlay_->raise();
  return Qt::CopyAction;
}

Qt::DropAction DragView::draggingUpdated(QDropEvent *event) {
  return allowed() && event->mimeData()->hasUrls() ? Qt::CopyAction : Qt::IgnoreAction;
}

void DragView::draggingExited() { overlay_->hide(); }

bool DragView::performDragOperation(QDropEvent *event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.first().isValid()) return false;
  std::shared_ptr<MessageEntryViewModel> vm = entryViewModel();
  if (!vm) return true;
  // A drop can arrive although its drag was refused (the X drop protocol
  // lets a source drop anyway): the conversation's rule holds here too.
  if (!vm->attachmentsEnabled) return false;
  // Anything but a local regular file is refused with a log line.
  std::shared_ptr<Attachment> a = Attachment::fromUrl(urls.first());
  if (!a) return false;
  vm->setAttachment(a);
  return true;
}


void DragView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (overlay_->isVisible()) overlay_->setGeometry(rect());
}
