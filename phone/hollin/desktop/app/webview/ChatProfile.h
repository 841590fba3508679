#pragma once
// The web profile chat pages load in, whose scheme handler serves store
// files from the store of the files it is made with; the pages, their
// views and their bridges check files against the same. The program's
// pages share the process's one, over the core's store; a test gives its
// pages one over a store of its own. The engine's profile is made on first
// use, so that a page starts the engine only once it is first loaded.
// GUI thread, but for files().

#include <QPointer>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"

class QWebEngineProfile;

class ChatProfile {
 public:
  explicit ChatProfile(ChatFiles files = {});
  // Its pages must be gone first.
  ~ChatProfile();
  ChatProfile(const ChatProfile &) = delete;
  ChatProfile &operator=(const ChatProfile &) = delete;

  // The process's, over the core's store; it lasts as long as the
  // application.
  static ChatProfile &process();

  const ChatFiles &files() const { return files_; }
  QWebEngineProfile *engine();

 private:
  const ChatFiles files_;
  QPointer<QWebEngineProfile> engine_;
};
