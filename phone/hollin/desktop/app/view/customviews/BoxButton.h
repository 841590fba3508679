#pragma once
// A clickable box: the look (fill, border, corner radius, content widgets)
// is set by the form; the button tracks presses itself, darkens while
// pressed or disabled, dims or hides when disabled, and runs a callback on
// a completed press and another on a press while disabled. Every completed
// press is logged. "Enabled" is the button's own flag: a disabled Qt widget
// gets no mouse events, and a disabled box button must still hear presses.

#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

// A plain box drawn with a fill, a border and rounded corners; the base of
// box buttons and the masks laid over them.
class BoxView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
  Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth)
  Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius)

 public:
  explicit BoxView(QWidget *parent = nullptr);
  QColor fillColor() const { return fill_; }
  void setFillColor(const QColor &colour);
  QColor borderColor() const { return border_; }
  void setBorderColor(const QColor &colour);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);
  double cornerRadius() const { return radius_; }
  void setCornerRadius(double radius);
  // The alpha the whole box is painted with.
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QColor fill_ = Qt::transparent;
  QColor border_ = Qt::transparent;
  double borderWidth_ = 0;
  double radius_ = 0;
  double alpha_ = 1.0;
};

struct ColourPair {
  QColor on, off;
};

class BoxButton : public BoxView {
  Q_OBJECT
  Q_PROPERTY(double disabledAlphaValue MEMBER disabledAlphaValue_)
  Q_PROPERTY(bool hiddenWhenDisabled MEMBER hiddenWhenDisabled_)
  Q_PROPERTY(bool boxEnabled READ enabled)
  Q_PROPERTY(QColor pressMaskColor READ pressMaskColor WRITE setPressMaskColor)
  Q_PROPERTY(bool applyMaskWhenPressed READ applyMaskWhenPressed WRITE setApplyMaskWhenPressed)
  Q_PROPERTY(QColor disabledMaskColor READ disabledMaskColor WRITE setDisabledMaskColor)
  Q_PROPERTY(bool applyMaskWhenDisabled READ applyMaskWhenDisabled WRITE setApplyMaskWhenDisabled)

 public:
  explicit BoxButton(QWidget *parent = nullptr);

  double disabledAlphaValue() const { return disabledAlphaValue_; }
  void setDisabledAlphaValue(double alpha) { disabledAlphaValue_ = alpha; }
  bool hiddenWhenDisabled() const { return hiddenWhenDisabled_; }
  void setHiddenWhenDisabled(bool hidden) { hiddenWhenDisabled_ = hidden; }
  bool enabled() const { return enabled_; }
  // Stores the flag and applies the enabled look.
  void setEnabled(bool enabled);

  BoxView *pressMask() const { return pressMask_; }
  QColor pressMaskColor() const { return pressMaskColor_; }
  void setPressMaskColor(const QColor &colour);
  bool applyMaskWhenPressed() const { return applyMaskWhenPressed_; }
  void setApplyMaskWhenPressed(bool apply);
  BoxView *disabledMask() const { return disabledMask_; }
  QColor disabledMaskColor() const { return disabledMaskColor_; }
  void setDisabledMaskColor(const QColor &colour);
  bool applyMaskWhenDisabled() const { return applyMaskWhenDisabled_; }
  void setApplyMaskWhenDisabled(bool apply);
  std::optional<ColourPair> disabledBorderColors;

  std::function<void()> action;
  std::function<void()> disabledAction;

  // A hidden box filling the button, in front of its content.
  BoxView *createMask(const QColor &colour);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  // Completes a press: runs when the left button is let go.
  virtual void mouseUpHandler(QMouseEvent *event);
  // Whether a release at the event's place lies on the button.
  bool releasedInside(QMouseEvent *event) const;
  void applyEnabledLook();

 private:
  double disabledAlphaValue_ = 1.0;
  bool hiddenWhenDisabled_ = false;
  bool enabled_ = true;
  bool pressing_ = false;
  QPointer<BoxView> pressMask_;
  QColor pressMaskColor_ = QColor::fromRgbF(0, 0, 0, 0.15f);
  bool applyMaskWhenPressed_ = false;
  QPointer<BoxView> disabledMask_;
  QColor disabledMaskColor_ = QColor::fromRgbF(0, 0, 0, 0.9f);
  bool applyMaskWhenDisabled_ = false;
};

struct ToggleTextColours {
  QPointer<QLabel> text;
  QColor on, off;
};

// A box button with an on/off state that drives a label, a picture and
// colours. In manual mode a press only asks for the change and the owner
// confirms it with setState().
class BoxToggleButton : public BoxButton {
  Q_OBJECT
  Q_PROPERTY(bool manualStateChange MEMBER manualStateChange)
  Q_PROPERTY(bool disableButtonWhenLocked MEMBER disableButtonWhenLocked)

 public:
  explicit BoxToggleButton(QWidget *parent = nullptr);

  bool state() const { return state_; }
  void setState(bool on);
  bool manualStateChange = false;
  bool disableButtonWhenLocked = true;
  bool manualStateChangeLock() const { return lock_; }

  // Run after every press with the requested state; the base class's
  // `action` is never run for a toggle button.
  std::function<void(bool)> toggleAction;
  std::optional<ColourPair> toggleColors;
  std::optional<ToggleTextColours> toggleTextColors;
  QPointer<QLabel> associatedTextField;
  std::optional<QString> textOn, textOff;
  // Shows imageOn or imageOff as its pixmap.
  QPointer<QLabel> associatedImageView;
  std::optional<QPixmap> imageOn, imageOff;

 protected:
  void mouseUpHandler(QMouseEvent *event) override;

 private:
  bool state_ = false;
  bool lock_ = false;
};

// Callbacks that hold their owner weakly: once the owner is gone they do
// nothing.
template <class Owner>
std::function<void()> weakAction(Owner *owner, void (Owner::*method)()) {
  QPointer<Owner> weak(owner);
  return [weak, method] {
    if (weak) (weak.data()->*method)();
  };
}
template <class Owner>
std::function<void(bool)> weakToggleAction(Owner *owner, void (Owner::*method)(bool)) {
  QPointer<Owner> weak(owner);
  return [weak, method](bool on) {
    if (weak) (weak.data()->*method)(on);
  };
}

// A small rounded grey bar with a faint outline and a green part of zero
// width (what fills it is not settled yet, so `value` is kept, not drawn).
class CapacityIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit CapacityIndicator(QWidget *parent = nullptr);
  double value = 0;

 protected:
  void paintEvent(QPaintEvent *event) override;
};
