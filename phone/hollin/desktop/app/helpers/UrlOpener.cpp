/*
 * Checks the text of a URL and hands it on only if its scheme is allowed. Both public open calls
 * first ask their static isOpenable counterpart, then parse the same text again in strict mode and
 * pass it to open, which uses the handler or the desktop. A refusal is logged and answers false
 * without reaching open.
 */
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"

#include <QDesktopServices>
#include <optional>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

std::optional<QUrl> strict(const QString &text) {
  QUrl url(text, QUrl::StrictMode);
  // A text without a scheme, such as "example.org/a", parses as a valid relative URL, so validity
  // alone is not enough.
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  return url;
}

bool webWithHost(const QUrl &url, bool allowHttp) {
  QString scheme = url.scheme();  // QUrl keeps schemes in lower case
  return (scheme == QLatin1String("https") || (allowHttp && scheme == QLatin1String("http"))) && !url.host().isEmpty();
}

}  // namespace

UrlOpener::UrlOpener(Handler handler) : handler_(std::move(handler)) {}

bool UrlOpener::open(const QUrl &url) const {
  return handler_ ? handler_(url) : QDesktopServices::openUrl(url);
}

bool UrlOpener::isOpenableLink(const QString &text) {
  std::optional<QUrl> url = strict(text);
  if (!url) return false;
  // A mailto address lies in the path and has no host, so a bare "mailto:" is refused here.
  if (url->scheme() == QLatin1String("mailto")) return !url->path().isEmpty();
  return webWithHost(*url, true);
}

bool UrlOpener::isOpenableServiceUrl(const QString &text, bool allowHttp) {
  std::optional<QUrl> url = strict(text);
  return url && webWithHost(*url, allowHttp);
}

bool UrlOpener::openLink(const QString &text) const {
  if (!isOpenableLink(text)) {
    logWarning("VIEW", "openLink", "Not opening a link of another kind");
    return false;
  }
  return open(QUrl(text, QUrl::StrictMode));
}

bool UrlOpener::openCheckedFile(const QString &path) const { return open(QUrl::fromLocalFile(path)); }

bool UrlOpener::openServiceUrlLogged(const std::optional<std::string> &url, std::string_view function,
                                     std::string_view opened, std::string_view failed) const {
  // A missing address skips the opening and takes the failure line. allowHttp keeps its default,
  // so plain http fails too.
  const bool ok = url && openServiceUrl(QString::fromStdString(*url));
  if (ok)
    logInfo("VIEW", function, opened);
  else
    logError("VIEW", function, failed);
  return ok;
}

bool UrlOpener::openServiceUrl(const QString &text, bool allowHttp) const {
  if (!isOpenableServiceUrl(text, allowHttp)) {
    logWarning("VIEW", "openServiceUrl", "Not opening a service URL that is not https");
    return false;
  }
  return open(QUrl(text, QUrl::StrictMode));
}
