/*
 * Places a sidebar and a darkening backdrop in a host widget, slides one while fading the other,
 * and later detaches both. animatePresentation picks the host and starts the two animations. Each
 * slide step changes left_, and layoutSidebar turns left_, width_ and the two tie flags into
 * geometry, as it also does when the event filter sees a move or resize. The end of the slide arms
 * callDismissOnViewController, which a click on the backdrop then runs.
 */
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"

#include <QEvent>
#include <QVariantAnimation>

#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"

SlideInSidebarAnimator::SlideInSidebarAnimator(bool needsRightConstraint, bool addToSuperview, QObject *parent)
    : QObject(parent), needsRightConstraint_(needsRightConstraint), addToSuperview_(addToSuperview),
      backdrop_(new ClickableView) {
  backdrop_->setBackgroundColour(Qt::black);
  backdrop_->setAlphaValue(0);
  backdrop_->delegate = this;
}

SlideInSidebarAnimator::~SlideInSidebarAnimator() {
  // While shown, the backdrop is a child of the host and may have been deleted with it, which
  // leaves this QPointer null.
  if (backdrop_) {
    backdrop_->delegate = nullptr;
    delete backdrop_.data();
  }
}

void SlideInSidebarAnimator::animatePresentation(QWidget *sidebar, QWidget *presenting) {
  sidebar_ = sidebar;
  presenting_ = presenting;
  if (auto *p = dynamic_cast<PresentedViewController *>(sidebar)) p->willPresent();
  QWidget *host = presenting;
  // Here the sidebar becomes a sibling of the presenting screen; a screen without a parent has to
  // host it itself.
  if (addToSuperview_ && presenting->parentWidget() != nullptr) host = presenting->parentWidget();
  host_ = host;
  backdrop_->setParent(host);
  backdropPin_ = pin(backdrop_, host);
  backdrop_->raise();
  backdrop_->show();
  sidebar->setParent(host);
  width_ = sidebar->width();
  // A sidebar 300 wide starts at -300, just outside the screen's left edge, and slides to 0.
  left_ = -width_;
  leftActive_ = true;
  rightTied_ = false;
  presenting->installEventFilter(this);
  if (host != presenting) host->installEventFilter(this);
  layoutSidebar();
  sidebar->raise();
  sidebar->show();

  auto *group = new QParallelAnimationGroup(this);
  auto *slide = new QVariantAnimation(group);
  slide->setDuration(durationMs);
  slide->setStartValue(left_);
  slide->setEndValue(0);
  connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    left_ = v.toInt();
    layoutSidebar();
  });
  auto *fade = new QVariantAnimation(group);
  fade->setDuration(durationMs);
  fade->setStartValue(0.0);
  fade->setEndValue(0.4);
  connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
    if (backdrop_) backdrop_->setAlphaValue(v.toDouble());
  });
  group->addAnimation(slide);
  group->addAnimation(fade);
  QPointer<QWidget> presented = sidebar;
  connect(group, &QParallelAnimationGroup::finished, this, [this, presented] {
    if (!presented) return;
    if (needsRightConstraint_) {
      rightTied_ = true;
      layoutSidebar();
    }
    if (auto *p = dynamic_cast<PresentedViewController *>(presented.data())) p->didPresent();
    callDismissOnViewController = [this, presented] {
      if (presented) animateDismissal(presented);
    };
  });
  animation_ = group;
  group->start();
}

void SlideInSidebarAnimator::layoutSidebar() {
  if (!sidebar_ || !presenting_ || !host_) return;
  // The presenting screen's rectangle in the host's coordinates.
  QRect frame(presenting_->mapTo(host_, QPoint(0, 0)), presenting_->size());
  if (host_ == presenting_) frame.moveTopLeft(QPoint(0, 0));
  const int x = leftActive_ ? frame.x() + left_ : sidebar_->x();
  // QRect::right() is the last column inside, hence the + 1: a frame at x 100 and 800 wide has
  // right() 899, so a tied sidebar at x 100 gets 899 + 1 - 100 = 800.
  const int width = rightTied_ ? frame.right() + 1 - x : width_;
  sidebar_->setGeometry(x, frame.y(), width, frame.height());
}

bool SlideInSidebarAnimator::eventFilter(QObject *watched, QEvent *event) {
  if ((watched == presenting_ || watched == host_) && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
    layoutSidebar();
  return false;
}

void SlideInSidebarAnimator::animateDismissal(QWidget *sidebar) {
  callDismissOnViewController = nullptr;
  leftActive_ = false;
  rightTied_ = false;
  // A group stopped before its end doesn't emit finished(), so a dismissal during the slide
  // neither calls didPresent nor arms the callback again.
  if (animation_) animation_->stop();
  if (presenting_) presenting_->removeEventFilter(this);
  if (host_) host_->removeEventFilter(this);
  delete backdropPin_.data();
  if (backdrop_) {
    backdrop_->hide();
    backdrop_->setParent(nullptr);
  }
  sidebar->hide();
  // Without a parent the sidebar is no longer deleted along with the host.
  sidebar->setParent(nullptr);
  if (auto *p = dynamic_cast<PresentedViewController *>(sidebar)) p->didDismiss();
}

void SlideInSidebarAnimator::clickableViewClicked() {
  if (callDismissOnViewController) {
    // The callback ends the presentation; a copy keeps it alive meanwhile.
    std::function<void()> dismiss = callDismissOnViewController;
    dismiss();
  }
}
