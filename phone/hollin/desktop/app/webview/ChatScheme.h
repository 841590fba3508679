#pragma once
// The scheme the chat page comes from. The page, its script and style and
// the wallpaper are the application's resources; store files (attachments,
// avatars) are served as pictures decoded here, and only from inside the
// store folders of the handler's files. Nothing else is reachable from the
// page.

#include <QWebEngineUrlSchemeHandler>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"

inline constexpr const char *chatScheme = "qzchat";

// Registers the scheme; before the application object is made.
void registerChatScheme();

// The page's address and the wallpaper's.
QUrl chatPageUrl();
QUrl wallpaperUrl();
// The address a store file's path is served under, and back; the page
// makes the same address with encodeURIComponent.
QUrl storeFileUrl(const QString &path);
QString storeFilePath(const QUrl &url);

class ChatSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  ChatSchemeHandler(ChatFiles files, QObject *parent) : QWebEngineUrlSchemeHandler(parent), files_(std::move(files)) {}
  void requestStarted(QWebEngineUrlRequestJob *job) override;

 private:
  const ChatFiles files_;
};
