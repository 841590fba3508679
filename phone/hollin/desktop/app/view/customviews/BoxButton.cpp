/*
 * Draws filled, bordered boxes and builds push and toggle buttons on them, plus a separate
 * capacity bar. A left press on an enabled button sets pressing_ and may show the press mask; the
 * release clears both and goes to mouseUpHandler, which runs the caller's callback only if the
 * pointer is still inside. The button keeps its own enabled flag, and applyEnabledLook turns it
 * into visibility, opacity, mask and border colour. A toggle either changes its state at once or,
 * with manualStateChange, waits for the caller to confirm through setState.
 */
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

BoxView::BoxView(QWidget *parent) : QWidget(parent) {}

void BoxView::setFillColor(const QColor &colour) {
  fill_ = colour;
  update();
}

void BoxView::setBorderColor(const QColor &colour) {
  border_ = colour;
  update();
}

void BoxView::setBorderWidth(double width) {
  borderWidth_ = width;
  update();
}

void BoxView::setCornerRadius(double radius) {
  radius_ = radius;
  update();
}

void BoxView::setAlphaValue(double alpha) {
  alpha_ = alpha;
  update();
}

void BoxView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(alpha_);
  // The border is drawn inside the bounds, as a box draws it.
  const double inset = borderWidth_ / 2;
  // A stroke lies half on each side of its path: with a width of 4 the path moves in by 2, and the
  // border covers the outermost 4 units.
  QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  p.fillPath(path, fill_);
  if (borderWidth_ > 0 && border_.alpha() > 0) p.strokePath(path, QPen(border_, borderWidth_));
}

BoxButton::BoxButton(QWidget *parent) : BoxView(parent) {}

// Does not pass the flag to QWidget::setEnabled. Qt would withhold mouse events from a widget it
// holds disabled, and disabledAction would not run.
void BoxButton::setEnabled(bool enabled) {
  enabled_ = enabled;
  applyEnabledLook();
}

void BoxButton::applyEnabledLook() {
  if (hiddenWhenDisabled_) setHidden(!enabled_);
  // Replaces an opacity set earlier through setAlphaValue.
  setAlphaValue(enabled_ ? 1.0 : disabledAlphaValue_);
  if (applyMaskWhenDisabled_ && disabledMask_) {
    disabledMask_->setHidden(enabled_);
    if (!enabled_) disabledMask_->raise();
  }
  if (disabledBorderColors) setBorderColor(enabled_ ? disabledBorderColors->on : disabledBorderColors->off);
}

BoxView *BoxButton::createMask(const QColor &colour) {
  auto *mask = new BoxView(this);
  mask->hide();
  mask->setFillColor(colour);
  // The radius is copied once; a later change to the button's corners does not reach the mask.
  mask->setCornerRadius(cornerRadius());
  pin(mask, this);
  return mask;
}

void BoxButton::setPressMaskColor(const QColor &colour) {
  pressMaskColor_ = colour;
  if (pressMask_) pressMask_->setFillColor(colour);
}

void BoxButton::setApplyMaskWhenPressed(bool apply) {
  applyMaskWhenPressed_ = apply;
  if (apply && !pressMask_) pressMask_ = createMask(pressMaskColor_);
}

void BoxButton::setDisabledMaskColor(const QColor &colour) {
  disabledMaskColor_ = colour;
  if (disabledMask_) disabledMask_->setFillColor(colour);
}

// The mask is made hidden, and only applyEnabledLook shows it, so call this before disabling the
// button.
void BoxButton::setApplyMaskWhenDisabled(bool apply) {
  applyMaskWhenDisabled_ = apply;
  if (apply && !disabledMask_) disabledMask_ = createMask(disabledMaskColor_);
}

void BoxButton::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return BoxView::mousePressEvent(event);
  event->accept();
  if (!enabled_) {
    // Runs on the press. pressing_ stays false, so the release that follows triggers nothing.
    if (disabledAction) disabledAction();
    return;
  }
  // Qt hands the release to the widget that took the press, wherever it
  // happens, so the press is tracked without a loop of its own.
  pressing_ = true;
  if (applyMaskWhenPressed_ && pressMask_) {
    pressMask_->raise();
    pressMask_->show();
  }
}

void BoxButton::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !pressing_) return BoxView::mouseReleaseEvent(event);
  event->accept();
  // The press state and mask are reset first, so the callback finds the button at rest.
  pressing_ = false;
  if (applyMaskWhenPressed_ && pressMask_) pressMask_->hide();
  mouseUpHandler(event);
}

// Dragging off before letting go cancels the click: on a button 100 wide, x 99 is inside and x 100
// is not.
bool BoxButton::releasedInside(QMouseEvent *event) const { return rect().contains(event->position().toPoint()); }

void BoxButton::mouseUpHandler(QMouseEvent *event) {
  // Checked again because the button may have been disabled since the press.
  if (!enabled_ || !releasedInside(event)) return;
  logInfo("USERACTION", "mouseUpHandler(with:)", "User pressed button " + objectName().toStdString());
  if (action) action();
}

BoxToggleButton::BoxToggleButton(QWidget *parent) : BoxButton(parent) {}

void BoxToggleButton::mouseUpHandler(QMouseEvent *event) {
  if (!enabled() || !releasedInside(event)) return;
  const bool requested = !state_;
  if (manualStateChange) {
    if (disableButtonWhenLocked) {
      // Locking must come before toggleAction: a callback that calls setState straight away
      // unlocks the button, and locking afterwards would leave it stuck.
      lock_ = true;
      setEnabled(false);
    }
  } else {
    setState(requested);
  }
  logInfo("USERACTION", "mouseUpHandler(with:)",
          "User pressed toggle button " + objectName().toStdString() + " (state=" + (requested ? "true" : "false") +
              ")");
  if (toggleAction) toggleAction(requested);
}

// Does not call toggleAction, so callers may use it from that callback. In manual mode a call with
// either value ends the wait and enables the button.
void BoxToggleButton::setState(bool on) {
  if (manualStateChange) {
    lock_ = false;
    setEnabled(true);
  }
  if (associatedTextField) associatedTextField->setText((on ? textOn : textOff).value_or(QString()));
  if (associatedImageView) {
    const std::optional<QPixmap> &image = on ? imageOn : imageOff;
    if (image) associatedImageView->setPixmap(*image);
    else associatedImageView->clear();
  }
  if (toggleColors) setFillColor(on ? toggleColors->on : toggleColors->off);
  if (toggleTextColors && toggleTextColors->text) {
    // Changing a copy of the label's palette keeps its other colours.
    QPalette palette = toggleTextColors->text->palette();
    palette.setColor(QPalette::WindowText, on ? toggleTextColors->on : toggleTextColors->off);
    toggleTextColors->text->setPalette(palette);
  }
  state_ = on;
}

CapacityIndicator::CapacityIndicator(QWidget *parent) : QWidget(parent) {}

void CapacityIndicator::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath bar;
  bar.addRoundedRect(QRectF(rect()), 2, 2);
  p.fillPath(bar, QColor::fromRgbF(0.6f, 0.6f, 0.6f));
  // The green part, clipped to the bar; its width stays 0.
  p.save();
  p.setClipPath(bar);
  p.fillRect(QRectF(0, 0, 0, height()), QColor(18, 220, 71));
  p.restore();
  p.setOpacity(0.3);
  QPainterPath outline;
  // Moved in by half a unit, the 1 wide line runs from 0 to 1 at the left edge instead of
  // straddling it.
  outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
  p.strokePath(outline, QPen(Qt::black, 1));
}
