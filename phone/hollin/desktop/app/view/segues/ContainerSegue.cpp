/*
 * Animates the swap with pictures, not with the pages themselves. perform() checks the stack, adds
 * the destination, grabs both pages and covers the stack with an overlay that paints the two
 * pixmaps at the animation's progress. When the animation finishes, the real pages are switched,
 * the overlay goes and finished() is emitted.
 */
#include "phone/hollin/desktop/app/view/segues/ContainerSegue.h"

#include <QPainter>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// Lies over the stack while the transition runs and paints both pages.
class TransitionOverlay : public QWidget {
 public:
  TransitionOverlay(QWidget *stack, QPixmap from, QPixmap to, unsigned options)
      : QWidget(stack), from_(std::move(from)), to_(std::move(to)), options_(options) {
    setGeometry(stack->rect());
    setAttribute(Qt::WA_OpaquePaintEvent);
    raise();
    show();
  }
  void setProgress(double t) {
    t_ = t;
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    const double w = width();
    if (options_ & transitionSlideLeft) {
      // With w = 200 and t_ = 0.5, the outgoing page is drawn at -100 and the incoming one at 100,
      // so they stay edge to edge.
      p.drawPixmap(QPointF(-t_ * w, 0), from_);
      p.drawPixmap(QPointF(w - t_ * w, 0), to_);
    } else if (options_ & transitionSlideRight) {
      p.drawPixmap(QPointF(t_ * w, 0), from_);
      p.drawPixmap(QPointF(-w + t_ * w, 0), to_);
    } else {
      // The incoming page over the outgoing one: an even dissolve, the
      // window never showing through.
      p.drawPixmap(0, 0, from_);
      p.setOpacity(t_);
      p.drawPixmap(0, 0, to_);
    }
  }

 private:
  QPixmap from_, to_;
  unsigned options_;
  double t_ = 0;
};

}  // namespace

ContainerSegue::ContainerSegue(QString identifier, QWidget *source, QWidget *destination, QObject *parent)
    : QObject(parent), identifier_(std::move(identifier)), source_(source), destination_(destination) {}

bool ContainerSegue::perform() {
  // qobject_cast gives null for a missing parent too, so a loose source ends in the logged failure
  // before anything is changed.
  auto *stack = source_ ? qobject_cast<QStackedWidget *>(source_->parentWidget()) : nullptr;
  if (stack == nullptr || !destination_ || stack->indexOf(source_) < 0) {
    logError("VIEW", "perform()", "Segue " + identifier_.toStdString() + " has no stacked source and destination");
    return false;
  }
  stack->insertWidget(1, destination_);
  // A page not yet shown may have another size; it must match the stack before it is grabbed.
  destination_->resize(stack->size());
  auto *overlay = new TransitionOverlay(stack, source_->grab(), destination_->grab(), transitionOptions());
  auto *animation = new QVariantAnimation(this);
  animation->setDuration(durationMs);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, overlay,
          [overlay](const QVariant &v) { overlay->setProgress(v.toDouble()); });
  // Either widget may be deleted during the transition; the guarded pointers then read null.
  QPointer<QStackedWidget> guard(stack);
  QPointer<QWidget> incoming = destination_;
  connect(animation, &QVariantAnimation::finished, this, [this, guard, incoming, overlay, animation] {
    animation->deleteLater();
    if (guard) {
      if (incoming) guard->setCurrentWidget(incoming);
      // The page at index 0 goes, whichever it is.
      if (QWidget *first = guard->widget(0); first != nullptr && first != incoming) {
        guard->removeWidget(first);
        first->deleteLater();
      }
      // Deleted only while the stack lives, since a deleted stack has already taken its child
      // overlay along.
      delete overlay;
    }
    emit finished();
  });
  animation_ = animation;
  animation->start();
  return true;
}
