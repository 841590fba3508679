#pragma once
// One file about to be sent into a conversation. A file on disk is taken
// only when it is a local regular file: links are resolved first, and
// folders, pipes, sockets and devices are refused (the core would read
// them). A picture held in memory is first written into a file the core
// reserves in its attachment store; a file on disk is copied into such a
// file when it is sent. Sending checks the file again and reports whether
// the core took it.

#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

class QImage;
class QMimeData;

class Attachment {
 public:
  // A local regular file, its path resolved; none (with a log line) for
  // anything else.
  static std::shared_ptr<Attachment> fromPath(const QString &path);
  // Local file URLs only; none for any other scheme.
  static std::shared_ptr<Attachment> fromUrl(const QUrl &url);
  // The picture stored as JPEG, else PNG, else TIFF in a reserved file.
  static std::shared_ptr<Attachment> fromImage(const QImage &image);
  // A picture's bytes as the clipboard holds them, read with the bounded
  // reader; none when they are no picture.
  static std::shared_ptr<Attachment> fromImageData(const QByteArray &bytes);
  // The first picture of rich text, taken only from a data: URI; pictures
  // named by other URLs are never fetched.
  static std::shared_ptr<Attachment> fromHtml(const QString &html);

  // The resolved path if it still names a regular file; none otherwise.
  static std::optional<QString> regularFile(const QString &path, std::string *why);

  // false: one of the six picture types; true: any other file.
  bool isFile = true;
  bool canDisplayThumbnail = false;
  QString fileType;  // the extension as in the path
  QString path;      // resolved
  std::optional<QString> mimeType;
  std::optional<int64_t> size;
  // Written into the core's store already (a picture held in memory); any
  // other file is copied into the store when it is sent.
  bool inStore = false;

  // "mimetype", "filename", "filesize" and, for a picture whose header
  // gives its size, "image" with "width" and "height".
  JsonBuilder metadata() const;
  // On the strip's serial queue: the file is checked again, described and
  // sent with the caption; completion(true) on the main queue when the
  // core took it, false when it refused, did not answer or the file is no
  // longer a regular file.
  void send(const std::string &message, const std::string &convid, std::function<void(bool)> completion) const;
  // The same without the queue hops, for the queue's job.
  bool sendNow(const std::string &message, const std::string &convid) const;

  static bool isPictureType(const QString &mimeType);
  // The largest picture file whose size is read, and the largest picture
  // accepted from the clipboard.
  static constexpr int64_t maxPictureBytes = 256ll << 20;

 private:
  static std::shared_ptr<Attachment> storeImage(const QImage &image);
  // A copy of the file in a place the core reserves in its store.
  std::optional<QString> copiedIntoStore(std::string *why) const;
};
