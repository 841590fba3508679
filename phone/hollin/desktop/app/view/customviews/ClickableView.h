#pragma once
// Views that take clicks themselves: one that hands them to a delegate,
// a label that tells a delegate after its own handling, and one that
// swallows them so nothing behind it hears them.

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

class ClickableViewDelegate {
 public:
  virtual ~ClickableViewDelegate() = default;
  virtual void clickableViewClicked() = 0;
};

// A press goes to the delegate (when there is one) and no further.
class ClickableView : public QWidget {
  Q_OBJECT

 public:
  explicit ClickableView(QWidget *parent = nullptr);
  ClickableViewDelegate *delegate = nullptr;
  // The alpha the view's background colour is painted with.
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);
  void setBackgroundColour(const QColor &colour);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  QColor background_ = Qt::transparent;
  double alpha_ = 1.0;
};

class ClickableTextFieldDelegate {
 public:
  virtual ~ClickableTextFieldDelegate() = default;
  // The identifier is the field's object name (empty when it has none).
  virtual void textFieldClicked(QMouseEvent *event, const QString &identifier) = 0;
};

class ClickableTextField : public QLabel {
  Q_OBJECT

 public:
  explicit ClickableTextField(QWidget *parent = nullptr);
  ClickableTextFieldDelegate *clickableDelegate = nullptr;

 protected:
  void mousePressEvent(QMouseEvent *event) override;
};

// Takes every click and double click and does nothing with it: a plain
// view, or a box (a frame) that nothing behind may hear.
template <class Base>
class NonInteractable : public Base {
 public:
  using Base::Base;

 protected:
  void mousePressEvent(QMouseEvent *event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
  void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
};

using NonInteractableView = NonInteractable<QWidget>;
using NonInteractableBox = NonInteractable<QFrame>;
