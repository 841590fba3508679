#pragma once
// Slides a sidebar in from the left edge of the presenting screen over a
// darkened backdrop that absorbs clicks, and takes it away again without
// animation. Once the slide has finished, a click on the backdrop dismisses
// the sidebar. Make a new animator for every presentation.

#include <QParallelAnimationGroup>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"

// What a presented sidebar may want to hear.
class PresentedViewController {
 public:
  virtual ~PresentedViewController() = default;
  virtual void willPresent() {}
  virtual void didPresent() {}
  virtual void didDismiss() {}
};

class SlideInSidebarAnimator : public QObject, public ClickableViewDelegate {
  Q_OBJECT

 public:
  SlideInSidebarAnimator(bool needsRightConstraint, bool addToSuperview, QObject *parent = nullptr);
  ~SlideInSidebarAnimator() override;

  // The sidebar keeps the width it has; the presenting screen's owner keeps
  // owning the sidebar.
  void animatePresentation(QWidget *sidebar, QWidget *presenting);
  void animateDismissal(QWidget *sidebar);
  void clickableViewClicked() override;

  ClickableView *clickAbsorberView() const { return backdrop_; }
  // The slide, 0.2 s; absent before a presentation.
  QParallelAnimationGroup *animation() const { return animation_; }
  // The sidebar's left edge against the presenting screen's, while the
  // left tie is active.
  std::optional<int> leftConstraint() const { return leftActive_ ? std::optional<int>(left_) : std::nullopt; }
  std::function<void()> callDismissOnViewController;
  static constexpr int durationMs = 200;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void layoutSidebar();
  bool needsRightConstraint_;
  bool addToSuperview_;
  QPointer<ClickableView> backdrop_;
  QPointer<QWidget> sidebar_, presenting_, host_;
  QPointer<QObject> backdropPin_;
  QPointer<QParallelAnimationGroup> animation_;
  int left_ = 0;
  int width_ = 0;
  bool leftActive_ = false;
  bool rightTied_ = false;
};
