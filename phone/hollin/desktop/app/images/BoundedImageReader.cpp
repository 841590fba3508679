/*
 * Turns a file or bytes in memory into a picture within the caller's limits. read and readData
 * check the byte count and then share decode, which checks the size in the header before it
 * allocates any pixels. pixelSize stops at the header. Each failure returns no value and, if the
 * caller passed why, a reason in it.
 */
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <mutex>

namespace {

std::optional<QImage> refused(std::string *why, std::string reason) {
  if (why) *why = std::move(reason);
  return std::nullopt;
}

void capDecodeMemory() {
  // Qt's own cap on one decode, in MiB: a 100-megapixel picture at four
  // bytes a pixel, and no more.
  static std::once_flag capped;
  // The limit belongs to the whole process, and callers may arrive on several threads, so it is
  // set just once. 100 million pixels at four bytes take about 381 MiB, which fits.
  std::call_once(capped, [] { QImageReader::setAllocationLimit(400); });
}

std::optional<QImage> decode(QIODevice *device, const ImageReadLimits &limits, std::string *why) {
  capDecodeMemory();
  QImageReader reader(device);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return refused(why, "no picture size in the header");
  // The product is computed in 64 bits, since 50,000 by 50,000 would overflow an int. Exactly 100
  // million pixels still pass.
  if (static_cast<int64_t>(size.width()) * size.height() > BoundedImageReader::maxPixels)
    return refused(why, "picture of " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                            " is over 100 megapixels");
  // Pictures are only ever scaled down, keeping their shape: 4000x3000 with maxSide 1000 is
  // decoded at 1000x750. The box is square, so a later quarter turn by the orientation tag still
  // fits it.
  if (limits.maxSide > 0 && (size.width() > limits.maxSide || size.height() > limits.maxSide))
    reader.setScaledSize(size.scaled(limits.maxSide, limits.maxSide, Qt::KeepAspectRatio));
  QImage image;
  if (!reader.read(&image) || image.isNull()) return refused(why, "decode failed: " + reader.errorString().toStdString());
  return image;
}

}  // namespace

std::optional<QImage> BoundedImageReader::read(const QString &path, const ImageReadLimits &limits, std::string *why) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return refused(why, "cannot open: " + file.errorString().toStdString());
  // The size of what was opened, not of whatever the name means later.
  if (file.size() > limits.maxFileBytes)
    return refused(why, "file of " + std::to_string(file.size()) + " bytes is over the limit");
  return decode(&file, limits, why);
}

std::optional<QImage> BoundedImageReader::readData(const QByteArray &bytes, const ImageReadLimits &limits,
                                                   std::string *why) {
  if (bytes.size() > limits.maxFileBytes)
    return refused(why, std::to_string(bytes.size()) + " bytes are over the limit");
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  return decode(&buffer, limits, why);
}

std::optional<QSize> BoundedImageReader::pixelSize(const QString &path, int64_t maxFileBytes, std::string *why) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (why) *why = "cannot open: " + file.errorString().toStdString();
    return std::nullopt;
  }
  if (file.size() > maxFileBytes) {
    if (why) *why = "file of " + std::to_string(file.size()) + " bytes is over the limit";
    return std::nullopt;
  }
  capDecodeMemory();
  QImageReader reader(&file);
  const QByteArray format = reader.format();
  // Checked before the size, because an SVG reader can report one of its own. The prefix also
  // covers "svgz".
  if (format.startsWith("svg")) {
    if (why) *why = "a drawing has no pixel size";
    return std::nullopt;
  }
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    if (why) *why = "no picture size in the header";
    return std::nullopt;
  }
  // This is the size as stored; the orientation tag is not applied, so a picture turned on its
  // side has width and height swapped compared with what read returns.
  return size;
}
