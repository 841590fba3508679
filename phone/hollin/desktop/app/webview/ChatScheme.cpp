/*
 * Answers the chat page's requests under its own URL scheme. requestStarted sorts each request by
 * its path: a fixed set of names is read straight from the application's resources, while a store
 * path is checked, decoded and encoded again on a worker before the job is answered. storeFileUrl
 * and storeFilePath are the two halves of the store address and have to agree on its form. Each
 * request ends in a reply or a failure, unless its job disappears while the worker is busy.
 */
#include "phone/hollin/desktop/app/webview/ChatScheme.h"

#include <QBuffer>
#include <QFile>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

void registerChatScheme() {
  // An unknown name yields a scheme with an empty name, so this holds only once the scheme is
  // registered, and a second call changes nothing.
  if (QWebEngineUrlScheme::schemeByName(chatScheme).name() == chatScheme) return;
  QWebEngineUrlScheme scheme(chatScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl chatPageUrl() { return QUrl(QString(chatScheme) + "://page/chat.html"); }
QUrl wallpaperUrl() { return QUrl(QString(chatScheme) + "://page/background-quorvane_grey.png"); }
QUrl storeFileUrl(const QString &path) {
  // Percent encoding leaves only ASCII, so Latin-1 loses nothing. It also turns a '&' in a file
  // name into %26: "a&b.png" becomes "path=a%26b.png", which storeFilePath still reads as one
  // parameter.
  return QUrl(QString(chatScheme) + "://page/store?path=" + QString::fromLatin1(QUrl::toPercentEncoding(path)));
}

QString storeFilePath(const QUrl &url) {
  const QString query = url.query(QUrl::FullyEncoded);
  // Exactly one parameter is accepted; a raw '&' means a second one, and the result is then an
  // empty path.
  if (!query.startsWith("path=") || query.indexOf('&') >= 0) return {};
  return QUrl::fromPercentEncoding(query.mid(5).toLatin1());
}

namespace {

const char *typeOf(const QString &name) {
  if (name.endsWith(".html")) return "text/html";
  if (name.endsWith(".js")) return "text/javascript";
  if (name.endsWith(".css")) return "text/css";
  return "image/png";
}

constexpr int64_t pagePictureFileBytes = 64 * 1024 * 1024;
constexpr int pagePictureSide = 1024;

void reply(QWebEngineUrlRequestJob *job, const QByteArray &type, QByteArray data) {
  // The job reads the buffer after this function has returned, so the buffer belongs to the job
  // and goes with it.
  auto *buffer = new QBuffer(job);
  buffer->setData(std::move(data));
  job->reply(type, buffer);
}

void serveResource(QWebEngineUrlRequestJob *job, const QString &resource, const QByteArray &type) {
  QFile f(resource);
  if (!f.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  reply(job, type, f.readAll());
}

// A picture encoded afresh; no bytes, and why, when the file is none.
struct EncodedPicture {
  QByteArray bytes;
  QByteArray type;
  std::string why;
};

EncodedPicture encodedPicture(const QString &file) {
  EncodedPicture out;
  std::optional<QImage> image = BoundedImageReader::read(file, {pagePictureFileBytes, pagePictureSide}, &out.why);
  if (image) {
    QBuffer buffer(&out.bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha channel, so pictures with one become PNG at the default quality (-1) and
    // the others JPEG at 90. A failed save may leave part of the output behind; clearing it lets
    // servePicture tell failure by empty bytes alone.
    if (!image->save(&buffer, image->hasAlphaChannel() ? "PNG" : "JPEG", image->hasAlphaChannel() ? -1 : 90))
      out.bytes.clear();
  }
  out.type = image && image->hasAlphaChannel() ? "image/png" : "image/jpeg";
  return out;
}

// The page shows store files only as pictures, and only as decoded here:
// the file is read by the bounded reader off the GUI thread, scaled to
// what the page draws, and the page gets a fresh encoding of the pixels,
// never the file's own bytes.
void servePicture(QWebEngineUrlRequestJob *job, const ChatFiles &files, const QString &path) {
  QString why;
  // The check comes before the hop: the worker gets only a copy of the path that passed, not the
  // path from the URL.
  std::optional<QString> file = files.readableStoreFile(path, &why);
  if (!file) {
    logWarning("WEBVIEW", "requestStarted", "Refused a store file for the page: " + why.toStdString());
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Dropped when the page went away meanwhile.
  runOnWorkerThenOwner(globalQueue(DispatchQos::userInitiated), job, [file = *file] { return encodedPicture(file); },
                       [](QWebEngineUrlRequestJob &guard, const EncodedPicture &picture) {
                         if (picture.bytes.isEmpty()) {
                           logWarning("WEBVIEW", "requestStarted",
                                      "Refused a store file for the page: not a picture: " + picture.why);
                           guard.fail(QWebEngineUrlRequestJob::RequestDenied);
                           return;
                         }
                         reply(&guard, picture.type, picture.bytes);
                       });
}

}  // namespace

void ChatSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != "page") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString name = url.path();
  static const QStringList resources = {"/chat.html", "/chat.js", "/chat.css", "/qwebchannel.js",
                                        "/background-quorvane_grey.png"};
  if (resources.contains(name)) {
    // The names are matched whole against the list, so the path joined here can only be one of the
    // five. The channel script comes from Qt's own resources, the rest from the chat page's
    // folder.
    serveResource(job, name == "/qwebchannel.js" ? ":/qtwebchannel/qwebchannel.js" : ":/chatpage" + name, typeOf(name));
    return;
  }
  // The kind icons the window's own avatars draw, and no other of its assets.
  static const QStringList kinds = {"avatarCall", "avatarRoom", "avatarGroup", "avatarOther", "avatarDirectory",
                                    "avatarPermanentMeeting"};
  // "/kind/" has 6 characters and ".svg" 4, hence the 10: "/kind/avatarCall.svg" has 20, and
  // mid(6, 10) gives "avatarCall", which is in the list.
  if (name.startsWith("/kind/") && name.endsWith(".svg") && kinds.contains(name.mid(6, name.size() - 10))) {
    serveResource(job, ":/assets/" + name.mid(6), "image/svg+xml");
    return;
  }
  if (name == "/store") {
    servePicture(job, files_, storeFilePath(url));
    return;
  }
  job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}
