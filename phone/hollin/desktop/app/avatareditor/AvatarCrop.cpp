/*
 * Stateless arithmetic: a picture is fitted to the square, its frame is zoomed or moved, and the
 * final frame is turned into pixels. Zooming out can uncover an edge of the square, so clamping
 * belongs after it. The crop takes one scale from the heights, so the frame must keep the
 * picture's aspect.
 */
#include "phone/hollin/desktop/app/avatareditor/AvatarCrop.h"

#include <algorithm>
#include <cmath>

QRectF AvatarCrop::fit(const QSize &pixels, const QRectF &square) {
  const double w = pixels.width(), h = pixels.height();
  if (w <= 0 || h <= 0) return square;
  if (h > w) {
    // For 1000x2000 pixels and a 300-point square at y 50, height is 600 and y becomes -100.
    const double height = h / w * square.width();
    return QRectF(square.x(), square.y() - (height - square.height()) / 2, square.width(), height);
  }
  if (w > h) {
    const double width = w / h * square.height();
    return QRectF(square.x() - (width - square.width()) / 2, square.y(), width, square.height());
  }
  return square;
}

QRectF AvatarCrop::zoom(const QRectF &frame, double factor, const QRectF &square) {
  const QPointF c = square.center();
  return QRectF(c.x() + (frame.x() - c.x()) * factor, c.y() + (frame.y() - c.y()) * factor, frame.width() * factor,
                frame.height() * factor);
}

QRectF AvatarCrop::clamp(const QRectF &frame, const QRectF &square) {
  double x = std::min(frame.x(), square.left());
  double y = std::min(frame.y(), square.top());
  // A 600-wide frame at x -800 ends at -200, short of a right edge at 350, so x becomes -250.
  if (x + frame.width() < square.right()) x = square.right() - frame.width();
  if (y + frame.height() < square.bottom()) y = square.bottom() - frame.height();
  return QRectF(x, y, frame.width(), frame.height());
}

QRect AvatarCrop::crop(const QRectF &frame, const QRectF &square, const QSize &pixels) {
  if (pixels.isEmpty() || frame.height() <= 0) return QRect();
  const double scale = pixels.height() / frame.height();
  // At least one pixel: a tiny picture zoomed far still has one under the circle.
  const int side =
      std::min({std::max(1, static_cast<int>(std::lround(square.height() * scale))), pixels.width(), pixels.height()});
  // The side never exceeds either pixel dimension, so the upper bound cannot fall below 0, which
  // std::clamp requires.
  const int x = std::clamp(static_cast<int>(std::lround((square.x() - frame.x()) * scale)), 0, pixels.width() - side);
  const int y = std::clamp(static_cast<int>(std::lround((square.y() - frame.y()) * scale)), 0, pixels.height() - side);
  return QRect(x, y, side, side);
}

CropRect AvatarCrop::cropRect(const QRect &c) {
  return CropRect{static_cast<double>(c.x()), static_cast<double>(c.y()), static_cast<double>(c.width()),
                  static_cast<double>(c.height())};
}
