/*
 * Turns a path, URL, image or rich text into an Attachment, then describes it and sends it to the
 * core. Files on disk pass through regularFile, while pictures in memory end in storeImage, which
 * writes them to a reserved path and marks them inStore. send copies the object onto the message
 * queue, where sendNow repeats the file check, builds the metadata, copies the file into the store
 * if it is not there yet and issues the command. Failures come back as null, nullopt or false, and
 * exceptions of the send command are caught in sendNow.
 */
#include "phone/hollin/desktop/app/attachments/Attachment.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QRegularExpression>

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// Called after S_ISREG has failed, so the last return covers whatever the tests above it do not
// name.
const char *kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

void refuse(std::string_view function, const std::string &why) {
  logError("ATTACHMENT", function, "Not attaching: " + why);
}

// The type the extension names; octet-stream is the database's "unknown".
std::optional<QString> mimeTypeOfName(const QString &path) {
  static const QMimeDatabase database;
  // Matching by extension on the bare file name means the file's contents are not read, so a text
  // file called fake.jpg counts as image/jpeg.
  const QMimeType type = database.mimeTypeForFile(QFileInfo(path).fileName(), QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault()) return std::nullopt;
  return type.name();
}

// Asks which formats the installed Qt plugins can decode, and so decides about thumbnails.
// isPictureType is a fixed list and decides isFile, so the two can differ: image/webp is a file
// even where Qt can draw it.
bool readableAsPicture(const QString &mimeType) {
  static const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
  return readable.contains(mimeType.toLatin1());
}

}  // namespace

bool Attachment::isPictureType(const QString &mimeType) {
  static const QStringList pictures = {"image/jpeg", "image/gif",     "image/bmp",
                                       "image/png",  "image/svg+xml", "image/tiff"};
  return pictures.contains(mimeType);
}

std::optional<QString> Attachment::regularFile(const QString &path, std::string *why) {
  // canonicalFilePath follows links and gives an empty string when the target does not exist, so a
  // dangling link is reported as a missing file.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  if (resolved.isEmpty()) {
    *why = "no such file";
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(QFile::encodeName(resolved).constData(), &st) != 0) {
    *why = "cannot read what the path names";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string("the path names ") + kindOf(st.st_mode);
    return std::nullopt;
  }
  return resolved;
}

// The stored path and size are those of the link's target, while extension and type follow the
// name the user chose. A link pic.png to data.bin is typed image/png, but its metadata carries the
// filename data.bin.
std::shared_ptr<Attachment> Attachment::fromPath(const QString &path) {
  std::string why;
  std::optional<QString> resolved = regularFile(path, &why);
  if (!resolved) {
    refuse("init(path:)", why);
    return nullptr;
  }
  auto a = std::make_shared<Attachment>();
  a->path = *resolved;
  // The extension as the user named the file, not as the link's target.
  a->fileType = QFileInfo(path).suffix();
  QFileInfo info(*resolved);
  a->size = info.size();
  a->mimeType = mimeTypeOfName(path);
  // With an unknown type the defaults stay: an ordinary file without a thumbnail.
  if (a->mimeType) {
    a->canDisplayThumbnail = readableAsPicture(*a->mimeType);
    a->isFile = !isPictureType(*a->mimeType);
  }
  return a;
}

std::shared_ptr<Attachment> Attachment::fromUrl(const QUrl &url) {
  if (!url.isLocalFile()) {
    // The log gets at most 16 characters of the scheme and nothing else of the URL.
    refuse("init(path:)", "not a local file (" + url.scheme().left(16).toStdString() + ")");
    return nullptr;
  }
  return fromPath(url.toLocalFile());
}

// The picture is encoded in memory before a path is reserved, so a format that cannot be written
// costs no request and the next one is tried. Once encoding has succeeded, a failed reservation or
// write ends the attempt without trying the other formats.
std::shared_ptr<Attachment> Attachment::storeImage(const QImage &image) {
  if (image.isNull()) return nullptr;
  struct Form {
    const char *format, *extension, *mime;
  };
  static const Form forms[] = {{"JPEG", "jpeg", "image/jpeg"}, {"PNG", "png", "image/png"}, {"TIFF", "tiff", "image/tiff"}};
  for (const Form &form : forms) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, form.format) || bytes.isEmpty()) continue;
    std::optional<std::string> reserved = StoreReservePathRequest(std::nullopt, std::string(form.extension)).send();
    if (!reserved || reserved->empty()) return nullptr;
    QFile file(QString::fromStdString(*reserved));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return nullptr;
    file.close();
    auto a = std::make_shared<Attachment>();
    a->path = QFileInfo(file.fileName()).absoluteFilePath();
    a->fileType = form.extension;
    a->size = bytes.size();
    a->mimeType = QString(form.mime);
    a->isFile = false;
    a->canDisplayThumbnail = true;
    a->inStore = true;
    return a;
  }
  return nullptr;
}

std::shared_ptr<Attachment> Attachment::fromImage(const QImage &image) { return storeImage(image); }

// The picture is decoded and encoded again, so the stored file does not hold the clipboard's own
// bytes.
std::shared_ptr<Attachment> Attachment::fromImageData(const QByteArray &bytes) {
  std::string why;
  std::optional<QImage> image = BoundedImageReader::readData(bytes, {maxPictureBytes, 0}, &why);
  if (!image) {
    refuse("init(pasteboard:)", "no picture: " + why);
    return nullptr;
  }
  return storeImage(*image);
}

std::shared_ptr<Attachment> Attachment::fromHtml(const QString &html) {
  static const QRegularExpression img(R"re(<img\b[^>]*?\bsrc\s*=\s*("([^"]*)"|'([^']*)'))re",
                                      QRegularExpression::CaseInsensitiveOption);
  QRegularExpressionMatchIterator it = img.globalMatch(html);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // Group 2 holds a double-quoted address and group 3 a single-quoted one; the group that took
    // no part in the match is null.
    const QString src = m.captured(2).isNull() ? m.captured(3) : m.captured(2);
    // Only bytes carried in the text itself; anything named elsewhere is
    // passed over, never fetched.
    if (!src.startsWith("data:", Qt::CaseInsensitive)) continue;
    const qsizetype comma = src.indexOf(',');
    if (comma < 0) return nullptr;
    // For "data:image/png;base64,AAAA" the comma is at 21, so the head is the 16 characters
    // "image/png;base64". The first data: picture decides the result: if it is malformed or not
    // base64, later ones are not tried.
    const QString head = src.mid(5, comma - 5);
    if (!head.endsWith(";base64", Qt::CaseInsensitive)) return nullptr;
    const QByteArray bytes = QByteArray::fromBase64(src.mid(comma + 1).toLatin1());
    return fromImageData(bytes);
  }
  return nullptr;
}

JsonBuilder Attachment::metadata() const {
  JsonBuilder meta;
  // Without a known type the extension stands in, so data.qzx gives "Application/qzx".
  meta.set("mimetype", (mimeType ? *mimeType : "Application/" + fileType).toStdString());
  meta.set("filename", QFileInfo(path).fileName().toStdString());
  meta.set("filesize", size.value_or(0));
  if (mimeType && isPictureType(*mimeType)) {
    std::string why;
    // An unreadable picture header does not stop the send; the "image" object is left out and the
    // reason logged.
    std::optional<QSize> pixels = BoundedImageReader::pixelSize(path, maxPictureBytes, &why);
    if (pixels) {
      meta.object("image").set("height", pixels->height()).set("width", pixels->width());
    } else {
      logError("ATTACHMENT", "send(message:convid:completionHandler:)", "Failed to get image dimensions! (" + why + ")");
    }
  }
  return meta;
}

std::optional<QString> Attachment::copiedIntoStore(std::string *why) const {
  std::optional<std::string> reserved =
      StoreReservePathRequest(QFileInfo(path).fileName().toStdString(), std::nullopt).send();
  if (!reserved || reserved->empty()) {
    *why = "the core gave no place in its store";
    return std::nullopt;
  }
  const QString target = QString::fromStdString(*reserved);
  QFile in(path), out(target);
  bool copied = in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly | QIODevice::Truncate);
  // Copying in pieces of 1 MiB keeps memory use independent of the file's size. read returns an
  // empty array both at the end and on an error, which is why in.error() is checked after the
  // loop.
  QByteArray piece;
  while (copied && !(piece = in.read(1 << 20)).isEmpty()) copied = out.write(piece) == piece.size();
  copied = copied && in.error() == QFileDevice::NoError && out.flush();
  out.close();
  if (!copied) {
    // Removes the partial copy, so a failed send leaves no truncated file at the reserved path.
    QFile::remove(target);
    *why = "the file could not be copied into the store";
    return std::nullopt;
  }
  return target;
}

bool Attachment::sendNow(const std::string &message, const std::string &convid) const {
  std::string why;
  std::optional<QString> now = regularFile(path, &why);
  // The path was resolved when the file was chosen. If it has since become a link, it resolves to
  // something else and the send is refused.
  if (!now || *now != path) {
    refuse("send(message:convid:completionHandler:)", now ? "the path now names another file" : why);
    return false;
  }
  // The message names a file of the store, which the conversation page may
  // show and open, and which stays as sent when the user moves or edits
  // their own; the description is still that of the file the user chose.
  JsonBuilder meta = metadata();
  std::optional<QString> sentFile = inStore ? std::optional<QString>(path) : copiedIntoStore(&why);
  if (!sentFile) {
    refuse("send(message:convid:completionHandler:)", why);
    return false;
  }
  try {
    AttachmentSendCommand(convid, sentFile->toStdString(), std::move(meta), message).thowingSend();
    return true;
  } catch (const std::exception &) {
    // The command layer has logged the reply or its absence.
    return false;
  }
}

void Attachment::send(const std::string &message, const std::string &convid,
                      std::function<void(bool)> completion) const {
  // The job works on its own copy, so the caller may change or release this object while the job
  // waits in the queue.
  Attachment copy = *this;
  runOnWorkerThenMain(
      messageSendQueue(), [copy, message, convid] { return copy.sendNow(message, convid); },
      [completion = std::move(completion)](bool ok) {
        if (completion) completion(ok);
      });
}
