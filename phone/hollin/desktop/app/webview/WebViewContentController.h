#pragma once
// Owns one chat page ("MainChat", "CallWindowChat"): loads and reloads it,
// keeps what the page needs (the chat, the state summary, focus,
// visibility, activity, the lock, the wallpaper) and pushes it into the
// page through the web channel, and answers the page's messages.
// Its fields live on the GUI thread: setters called from other threads hop
// there first, and the page's start-up replay runs there.

#include <QJsonArray>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "phone/hollin/desktop/app/chatpage/ChatBridge.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

class ChatChannel;
class ChatProfile;
class MessageWebView;
class QStackedLayout;
class QWebChannel;

class WebViewContentController : public QWidget, public ChatBridgeHost {
  Q_OBJECT
 public:
  // At most this many reloads after the renderer ended, in a minute.
  static constexpr int maxRendererReloads = 3;

  // The page's links and files open through `links`; it loads in
  // `profile` (none: the process's), whose files it may reach.
  WebViewContentController(QString name, QWidget *parent, UrlOpener links, ChatProfile *profile = nullptr);
  ~WebViewContentController() override;

  const QString &name() const { return name_; }
  // Where file drags over the page go: a widget that is a
  // DraggingDestination (the conversation pane's drop target). Without
  // one the page's view refuses them.
  void setDragHandler(QWidget *handler) { dragHandler_ = handler; }
  DraggingDestination *dragHandler() const { return dynamic_cast<DraggingDestination *>(dragHandler_.data()); }
  bool initialised() const { return initialised_; }
  // The page's view, made with the engine on first use: a chat page
  // starts the engine's processes only once it is first loaded.
  MessageWebView *webView();
  ChatChannel *channel() const { return channel_; }
  std::optional<uint32_t> wallpaper() const { return wallpaper_; }
  // The last focus state given; none before the first.
  std::optional<bool> focusState() const { return isFocused_; }
  bool showsErrorView() const;

  void reloadScript();
  void stopScript();
  void selectChat(const QString &convId);
  void setConvIdLock(const QString &convId);
  void setFocusState(bool focused);
  void setVisibleState(bool visible);
  void setUserActiveState(bool active);
  void setLocale(const QString &identifier);
  void setUses24HrClock(bool uses24);
  // The state must be a JSON array; anything else is dropped with a log line.
  void updateState(int64_t counter, const QString &state);
  void setWallpaper(uint32_t wallpaper);
  void getPreferredWallpaper();
  void updateAvatarSeq();

  // ChatBridgeHost, from the request queue.
  void answer(BridgeAnswer answer) override;
  void reloadPage() override;
  void answerFailed(const QString &promiseId, const std::string &error) override;
  void addContextMenuContext(const QString &type, const QString &path) override;
  void showAttachmentError(const AttachmentErrorPayload &payload, uint32_t index, const QString &convId) override;
  void callVoicemail() override;
  void log(Logger::Status level, std::string_view function, const std::string &message) override;
  const UrlOpener &links() const override { return links_; }
  const ChatFiles &files() const override;

 signals:
  void pageLoaded(bool ok);

 private:
  void received(const QJsonValue &posted);
  void pageStarted();
  void rendererEnded();
  void call(const QString &function, QJsonArray arguments);
  void chatState(const QString &key, const QJsonValue &value);
  void info(std::string_view function, const std::string &message) { log(Logger::Status::info, function, message); }
  // Runs f on the GUI thread now, or later when called from elsewhere.
  void onGuiThread(std::function<void()> f);
  void makeView();
  void showAttachmentErrorNow(const AttachmentErrorPayload &payload, uint32_t index, const QString &convId);

  const QString name_;
  const UrlOpener links_;
  ChatProfile *const profile_;
  QPointer<QWidget> dragHandler_;
  bool initialised_ = false;
  MessageWebView *webView_ = nullptr;
  QWidget *blank_ = nullptr;
  ChatChannel *channel_ = nullptr;
  QWebChannel *webChannel_ = nullptr;
  QStackedLayout *stack_ = nullptr;
  QWidget *errorView_ = nullptr;
  std::optional<QString> current_;
  std::optional<std::pair<int64_t, QJsonArray>> lastState_;
  std::optional<bool> isFocused_, isVisible_;
  bool isUserActive_ = true;
  std::optional<QString> lockedToConvId_;
  std::optional<uint32_t> wallpaper_;
  std::deque<int64_t> rendererReloads_;  // steady milliseconds
  std::map<QString, QString> answered_;  // promise id -> answer-failure prefix, newest page only
  std::vector<ObserverToken> observers_;
  // Answers from a page that has been reloaded since are dropped.
  std::atomic<uint64_t> generation_{0};
  // Last: joined first, before what its work touches goes away.
  std::unique_ptr<WorkerPool> requestQueue_;
};
