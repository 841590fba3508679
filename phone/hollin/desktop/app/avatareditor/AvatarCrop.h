#pragma once
// The framing arithmetic of the avatar editor, apart from its screen: the
// picture's placement under the circle's square, zooming about the
// square's centre, keeping the square covered, and the square of whole
// pixels under the circle. Rectangles are in the editor's points with y
// running down; pixel sizes are of the upright picture.

#include <QRect>
#include <QRectF>
#include <QSize>

#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"

namespace AvatarCrop {
// The picture filling the square with its aspect kept, centred.
QRectF fit(const QSize &pixels, const QRectF &square);
// The frame scaled by factor about the square's centre.
QRectF zoom(const QRectF &frame, double factor, const QRectF &square);
// The frame moved so that no edge of the square is left uncovered while
// the frame is at least as large as the square; its size never changes.
QRectF clamp(const QRectF &frame, const QRectF &square);
// The pixels under the square: rounded once, as wide as high, inside the
// picture. Empty for a picture or frame without size.
QRect crop(const QRectF &frame, const QRectF &square, const QSize &pixels);
CropRect cropRect(const QRect &crop);
}  // namespace AvatarCrop
