#include "phone/hollin/desktop/app/webview/ChatScheme.h"

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

void registerChatScheme() {
  if (QWebEngineUrlScheme::schemeByName(chatScheme).name() == chatScheme) return;
  QWebEngineUrlScheme scheme(chatScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl chatPageUrl() { return QUrl(QString(chatScheme) + "://page/chat.html"); }
QUrl wallpaperUrl() { return QUrl(QString(chatScheme) + "://page/background-quorvane_grey.png"); }
QUrl storeFileUrl(const QString &path) {
  QUrl url(QString(chatScheme) + "://page/store");
  QUrlQuery q;
  q.addQueryItem("path", QString::fromUtf8(QUrl::toPercentEncoding(path)));
  url.setQuery(q);
  return url;
}

namespace {

const char *typeOf(const QString &name) {
  if (name.endsWith(".html")) return "text/html";
  if (name.endsWith(".js")) return "text/javascript";
  if (name.endsWith(".css")) return "text/css";
  return "image/png";
}

void reply(QWebEngineUrlRequestJob *job, const QByteArray &type, QByteArray data) {
  auto *buffer = new QBuffer(job);
  buffer->setData(std::move(data));
  job->reply(type, buffer);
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
    QFile f(name == "/qwebchannel.js" ? ":/qtwebchannel/qwebchannel.js" : ":/chatpage" + name);
    if (!f.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    reply(job, typeOf(name), f.readAll());
    return;
  }
  if (name == "/store") {
    const QString path = QUrl::fromPercentEncoding(QUrlQuery(url).queryItemValue("path").toUtf8());
    QString why;
    std::optional<QString> file = ChatFiles::readableStoreFile(path, &why);
    QFile f(file.value_or(QString()));
    // Store files are pictures the page shows; anything the size of a
    // video or larger is not read into memory.
    if (!file || f.size() > 64 * 1024 * 1024 || !f.open(QIODevice::ReadOnly)) {
      logWarning("WEBVIEW", "requestStarted", "Refused a store file for the page: " + why.toStdString());
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QByteArray type = QMimeDatabase().mimeTypeForFile(*file).name().toUtf8();
    reply(job, type.startsWith("image/") ? type : QByteArray("application/octet-stream"), f.readAll());
    return;
  }
  job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}
