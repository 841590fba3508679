#include "phone/hollin/desktop/app/images/BoundedImageReader.h"

#include <QFile>
#include <QImageReader>
#include <mutex>

namespace {

std::optional<QImage> refused(std::string *why, std::string reason) {
  if (why) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

std::optional<QImage> BoundedImageReader::read(const QString &path, const ImageReadLimits &limits, std::string *why) {
  // Qt's own cap on one decode, in MiB: a 100-megapixel picture at four
  // bytes a pixel, and no more.
  static std::once_flag capped;
  std::call_once(capped, [] { QImageReader::setAllocationLimit(400); });

  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return refused(why, "cannot open: " + file.errorString().toStdString());
  // The size of what was opened, not of whatever the name means later.
  if (file.size() > limits.maxFileBytes)
    return refused(why, "file of " + std::to_string(file.size()) + " bytes is over the limit");
  QImageReader reader(&file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return refused(why, "no picture size in the header");
  if (static_cast<int64_t>(size.width()) * size.height() > maxPixels)
    return refused(why, "picture of " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                            " is over 100 megapixels");
  if (limits.maxSide > 0 && (size.width() > limits.maxSide || size.height() > limits.maxSide))
    reader.setScaledSize(size.scaled(limits.maxSide, limits.maxSide, Qt::KeepAspectRatio));
  QImage image;
  if (!reader.read(&image) || image.isNull()) return refused(why, "decode failed: " + reader.errorString().toStdString());
  return image;
}
