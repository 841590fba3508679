#pragma once
// Reads a picture from a file that may come from anyone: the file is opened
// once and its size checked on the open file, the picture's size is taken
// from its header before anything is decoded, pictures above 100
// megapixels are refused, decoding memory is capped, the picture is turned
// upright by its orientation tag, and it is decoded scaled down when the
// caller asks. Decoding takes time: callers run it off the GUI thread.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

struct ImageReadLimits {
  int64_t maxFileBytes = 0;  // the caller's cap on the file
  int maxSide = 0;           // decode at most this wide and high; 0: full size
};

class BoundedImageReader {
 public:
  static constexpr int64_t maxPixels = 100'000'000;
  // None, with the reason in *why, when the file is too large, the header
  // unreadable, the picture too large or the decode fails.
  static std::optional<QImage> read(const QString &path, const ImageReadLimits &limits, std::string *why = nullptr);
  // The same for bytes already in memory (a picture on the clipboard).
  static std::optional<QImage> readData(const QByteArray &bytes, const ImageReadLimits &limits,
                                        std::string *why = nullptr);
  // The picture's size from its header alone, nothing decoded; drawings
  // (SVG) have no pixel size and are refused.
  static std::optional<QSize> pixelSize(const QString &path, int64_t maxFileBytes, std::string *why = nullptr);
};
