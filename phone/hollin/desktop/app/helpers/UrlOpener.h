#pragma once
// The one way the user interface hands a URL to the desktop. Links a user
// clicks leave only as http, https or mailto; URLs the service sends only as
// https with a host (http where the caller's rule allows it), read strictly.
// Anything else opens nothing and answers false, so the caller takes its
// failure path. The shell makes one and gives it to the screens that open
// links; a copy opens through the same handler.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class UrlOpener {
 public:
  using Handler = std::function<bool(const QUrl &)>;
  // Made without a handler (or with an empty one), it opens through the
  // desktop (QDesktopServices::openUrl).
  UrlOpener() = default;
  explicit UrlOpener(Handler handler);

  bool openLink(const QString &url) const;
  bool openServiceUrl(const QString &url, bool allowHttp = false) const;
  // An address the core gave (none when it gave none) opened as a service
  // URL, the outcome logged as the calling view's line.
  bool openServiceUrlLogged(const std::optional<std::string> &url, std::string_view function, std::string_view opened,
                            std::string_view failed) const;
  // A local file the caller has checked (a store file the chat page names),
  // as a file URL.
  bool openCheckedFile(const QString &path) const;

  // Whether the text would be opened, without opening it.
  static bool isOpenableLink(const QString &url);
  static bool isOpenableServiceUrl(const QString &url, bool allowHttp = false);

 private:
  bool open(const QUrl &url) const;
  Handler handler_;
};
