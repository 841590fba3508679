#include "phone/hollin/desktop/app/webview/ChatProfile.h"

#include <QCoreApplication>
#include <QWebEngineProfile>

#include "phone/hollin/desktop/app/webview/ChatScheme.h"

ChatProfile::ChatProfile(ChatFiles files) : files_(std::move(files)) {}

ChatProfile::~ChatProfile() { delete engine_.data(); }

ChatProfile &ChatProfile::process() {
  // Never destroyed: its engine profile goes with the application.
  static ChatProfile *shared = new ChatProfile;
  return *shared;
}

QWebEngineProfile *ChatProfile::engine() {
  if (engine_) return engine_;
  // The engine reads its switches as the first profile starts it: one
  // renderer serves every chat page, and no second zygote waits for
  // unsandboxed helpers (the GPU work runs in this process). Programs
  // started later do not inherit them.
  const char *const flagsName = "QTWEBENGINE_CHROMIUM_FLAGS";
  const bool hadFlags = qEnvironmentVariableIsSet(flagsName);
  const QByteArray flags = qgetenv(flagsName);
  qputenv(flagsName, flags + " --renderer-process-limit=1 --no-unsandboxed-zygote");
  auto *p = new QWebEngineProfile(QCoreApplication::instance());
  if (hadFlags) qputenv(flagsName, flags);
  else qunsetenv(flagsName);
  p->installUrlSchemeHandler(chatScheme, new ChatSchemeHandler(files_, p));
  p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  engine_ = p;
  return p;
}
