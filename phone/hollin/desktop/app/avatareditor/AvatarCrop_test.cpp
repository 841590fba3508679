// The avatar editor's framing arithmetic: the placements and crops of the
// editor's own examples, zooming and clamping, and, over a table of
// pictures, zooms and moves, crops that are whole, square and inside the
// picture.
#include "phone/hollin/desktop/app/avatareditor/AvatarCrop.h"

#include <gtest/gtest.h>

namespace {

const QRectF square(50, 50, 300, 300);

TEST(AvatarCrop, FittedPicturesAcceptedUnmoved) {
  struct Case {
    QSize pixels;
    QRectF placed;
    QRect crop;
  };
  const Case cases[] = {
      {{1000, 2000}, {50, -100, 300, 600}, {0, 500, 1000, 1000}},
      {{2000, 1000}, {-100, 50, 600, 300}, {500, 0, 1000, 1000}},
      {{640, 640}, {50, 50, 300, 300}, {0, 0, 640, 640}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pixels.width()) + "x" + std::to_string(c.pixels.height()));
    const QRectF placed = AvatarCrop::fit(c.pixels, square);
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(AvatarCrop::crop(placed, square, c.pixels), c.crop);
  }
}

TEST(AvatarCrop, ZoomAboutTheCentreAndClamp) {
  const QRectF fitted = AvatarCrop::fit({1000, 2000}, square);
  const QRectF doubled = AvatarCrop::clamp(AvatarCrop::zoom(fitted, 2.0, square), square);
  EXPECT_EQ(doubled, QRectF(-100, -400, 600, 1200));
  EXPECT_EQ(AvatarCrop::clamp(AvatarCrop::zoom(doubled, 0.5, square), square), fitted);
  // Dragging right stops at the square's left edge, dragging down at its top.
  EXPECT_EQ(AvatarCrop::clamp(doubled.translated(500, 0), square).x(), 50);
  EXPECT_EQ(AvatarCrop::clamp(doubled.translated(0, 900), square).y(), 50);
  // And the other ways at the right and bottom edges.
  EXPECT_EQ(AvatarCrop::clamp(doubled.translated(-900, 0), square).right(), 350);
  EXPECT_EQ(AvatarCrop::clamp(doubled.translated(0, -2000), square).bottom(), 350);
  // A picture smaller than the square (never offered by the slider) keeps
  // to the square's right and bottom edges.
  const QRectF small = AvatarCrop::clamp(QRectF(0, 0, 100, 100), square);
  EXPECT_EQ(small, QRectF(250, 250, 100, 100));
}

TEST(AvatarCrop, CropsAreWholeSquareAndInside) {
  const QSize pictures[] = {{1000, 2000}, {2000, 1000}, {333, 777}, {4032, 3024}, {301, 300}, {1, 1}};
  const double zooms[] = {1.0, 1.37, 2.0, 3.9};
  const QPointF moves[] = {{0, 0}, {13.4, -7.7}, {-1000, -1000}, {1000, 1000}, {0.5, 0.5}};
  for (const QSize &pixels : pictures)
    for (double zoom : zooms)
      for (const QPointF &move : moves) {
        SCOPED_TRACE(std::to_string(pixels.width()) + "x" + std::to_string(pixels.height()) + " zoom " +
                     std::to_string(zoom) + " move " + std::to_string(move.x()) + "," + std::to_string(move.y()));
        QRectF frame = AvatarCrop::fit(pixels, square);
        frame = AvatarCrop::clamp(AvatarCrop::zoom(frame, zoom, square), square);
        frame = AvatarCrop::clamp(frame.translated(move), square);
        ASSERT_LE(frame.left(), square.left());
        ASSERT_LE(frame.top(), square.top());
        ASSERT_GE(frame.right(), square.right() - 1e-9);
        ASSERT_GE(frame.bottom(), square.bottom() - 1e-9);
        const QRect crop = AvatarCrop::crop(frame, square, pixels);
        ASSERT_FALSE(crop.isEmpty());
        EXPECT_EQ(crop.width(), crop.height());
        EXPECT_GE(crop.x(), 0);
        EXPECT_GE(crop.y(), 0);
        EXPECT_LE(crop.x() + crop.width(), pixels.width());
        EXPECT_LE(crop.y() + crop.height(), pixels.height());
        const CropRect sent = AvatarCrop::cropRect(crop);
        EXPECT_EQ(sent.width, sent.height);
        EXPECT_EQ(sent.x, static_cast<double>(crop.x()));
      }
  EXPECT_TRUE(AvatarCrop::crop(square, square, QSize()).isEmpty());
}

}  // namespace
