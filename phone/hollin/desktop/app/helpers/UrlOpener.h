#pragma once
// The one way the user interface hands a URL to the desktop. Links a user
// clicks leave only as http, https or mailto; URLs the service sends only as
// https with a host (http where the caller's rule allows it), read strictly.
// Anything else opens nothing and answers false, so the caller takes its
// failure path.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace UrlOpener {
using Handler = std::function<bool(const QUrl &)>;

bool openLink(const QString &url);
bool openServiceUrl(const QString &url, bool allowHttp = false);
// An address the core gave (none when it gave none) opened as a service
// URL, the outcome logged as the calling view's line.
bool openServiceUrlLogged(const std::optional<std::string> &url, std::string_view function, std::string_view opened,
                          std::string_view failed);
// Whether the text would be opened, without opening it.
bool isOpenableLink(const QString &url);
bool isOpenableServiceUrl(const QString &url, bool allowHttp = false);
// A local file the caller has checked (a store file the chat page names),
// as a file URL.
bool openCheckedFile(const QString &path);
// Replaces the desktop's opener (QDesktopServices::openUrl); an empty
// handler restores it.
void setHandler(Handler handler);
}  // namespace UrlOpener
