#pragma once
// Views that are one filled shape: a circle kept at the size the view had
// when it was made, and a rounded box that follows its size.

#include <QColor>
#include <QWidget>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class CircleView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)

 public:
  // The circle is the ellipse of the given frame's bounds.
  explicit CircleView(const QRect &frame, QWidget *parent = nullptr);
  QColor fillColor() const { return fill_; }
  void setFillColor(const QColor &colour);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QRectF circle_;
  QColor fill_ = Qt::black;
};

// A box filled black with corners of 3 points by default; its rounded
// shape follows the view's size.
class RoundedBoxView : public BoxView {
  Q_OBJECT

 public:
  explicit RoundedBoxView(QWidget *parent = nullptr);
};

// A shared holder of one value, handed around by reference.
template <class T>
class Box {
 public:
  explicit Box(T value) : value(std::move(value)) {}
  T value;
};
template <class T>
std::shared_ptr<Box<T>> makeBox(T value) {
  return std::make_shared<Box<T>>(std::move(value));
}
