#pragma once
// Reads a picture from a file that may come from anyone: the file is opened
// once and its size checked on the open file, the picture's size is taken
// from its header before anything is decoded, pictures above 100
// megapixels are refused, decoding memory is capped, the picture is turned
// upright by its orientation tag, and it is decoded scaled down when the
// caller asks. Decoding takes time: callers run it off the GUI thread.

#include <QImage>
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
};
