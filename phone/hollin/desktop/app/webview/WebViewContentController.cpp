/*
 * Keeps an embedded web page in step with the application. Values arrive from setters and
 * broadcasts, are mostly remembered in fields, and once the page has posted its init message
 * pageStarted replays them. Messages from the page enter at received, which handles some at once
 * and hands those that wait for the core to requestQueue_; their answers hop back to the GUI
 * thread in answer. Two fields tie this together: initialised_ says that the current page has
 * started, and generation_ rises whenever a page is given up, so that work begun for it can be
 * recognised and dropped.
 */
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>
#include <QThread>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <chrono>

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"
#include "phone/hollin/desktop/app/webview/ChatChannel.h"
#include "phone/hollin/desktop/app/webview/ChatProfile.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/ChatWallpaper.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"

namespace {

const char *truth(bool b) { return b ? "true" : "false"; }

// A steady clock, so setting the system time neither stretches nor shortens the one-minute window
// in rendererEnded.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The length goes along because a string_view need not end in a zero byte.
QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A value read in place as the web channel carries it: an integer past 64
// signed bits goes as a double, as every number reaches the page.
QJsonValue channelValue(JsonView v) {
  // The kind is settled before a value is dereferenced, so each case may use its optional without
  // a check. Arrays and objects recurse, and the result is a copy that no longer depends on the
  // parsed document.
  switch (v.kind()) {
    case JsonKind::null: return QJsonValue(QJsonValue::Null);
    case JsonKind::boolean: return *v.boolean();
    case JsonKind::integer: return static_cast<qint64>(*v.integer());
    case JsonKind::unsignedInteger: return static_cast<double>(*v.unsignedInteger());
    case JsonKind::floating: return *v.floating();
    case JsonKind::string: return fromUtf8(*v.string());
    case JsonKind::array: {
      QJsonArray a;
      for (JsonView e : v.array()) a.append(channelValue(e));
      return a;
    }
    case JsonKind::object: {
      QJsonObject o;
      // If a key came twice the later value would win, since insert replaces.
      for (const JsonMember &m : v.object()) o.insert(fromUtf8(m.key), channelValue(m.value));
      return o;
    }
  }
  return {};
}

// Only the page itself loads in the view; links leave through the
// desktop's opener, which lets only http, https and mailto out.
class ChatWebPage : public QWebEnginePage {
 public:
  ChatWebPage(QWebEngineProfile *profile, WebViewContentController *owner)
      : QWebEnginePage(profile, owner), owner_(owner) {
    // A link the user asked to open in a new window (middle button, Ctrl)
    // leaves like a clicked one; no window is made for it.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
      // A window asked for by script alone, without a user's gesture, is dropped here silently.
      if (request.isUserInitiated()) openOutside(request.requestedUrl(), "createWebViewWith");
    });
  }

 protected:
  // Answers true only for the main frame going to the chat page or about:blank by something other
  // than a link click, which is how reloadScript and stopScript load. A clicked link is refused
  // here and handed to the opener instead. Anything else, such as a script sending the page to an
  // https address, is refused and logged by scheme alone, so the full address stays out of the
  // log.
  bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
    if (isMainFrame && type != NavigationTypeLinkClicked && (url == chatPageUrl() || url == QUrl("about:blank")))
      return true;
    if (type == NavigationTypeLinkClicked && url != QUrl("about:blank")) {
      openOutside(url, "decidePolicyFor");
    } else {
      owner_->log(Logger::Status::warning, "decidePolicyFor",
                  "Cancelled a navigation of scheme " + url.scheme().left(32).toStdString());
    }
    return false;
  }
  QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
  // Through the one opener, which lets only web and mail addresses out.
  void openOutside(const QUrl &url, const char *function) {
    if (url.isEmpty() || url == QUrl("about:blank")) return;
    // openLink answers false for a link it does not let out. Only the scheme is logged, cut to 32
    // characters because the page chooses its length.
    if (!owner_->links().openLink(url.toString(QUrl::FullyEncoded)))
      owner_->log(Logger::Status::warning, function, "Dropped a link of scheme " + url.scheme().left(32).toStdString());
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                const QString &) override {
    if (level == ErrorMessageLevel)
      owner_->log(Logger::Status::warning, "console",
                  "Page error at line " + std::to_string(line) + ": " + ChatBridge::pageLogText(message));
  }

 private:
  WebViewContentController *owner_;
};

}  // namespace

WebViewContentController::WebViewContentController(QString name, QWidget *parent, UrlOpener links,
                                                   ChatProfile *profile)
    : QWidget(parent),
      name_(std::move(name)),
      links_(std::move(links)),
      profile_(profile ? profile : &ChatProfile::process()),
      requestQueue_(std::make_unique<WorkerPool>("WK Request Handler", 4)) {
  channel_ = new ChatChannel(this);
  webChannel_ = new QWebChannel(this);
  // Registered before makeView gives the channel to a page, so the page finds the bridge as soon
  // as it connects.
  webChannel_->registerObject("bridge", channel_);
  connect(channel_, &ChatChannel::posted, this, &WebViewContentController::received);
  // Holds the view's place in the stack until makeView swaps the real one in.
  blank_ = new QWidget(this);

  errorView_ = new QWidget(this);
  auto *errorLayout = new QVBoxLayout(errorView_);
  auto *label = new QLabel(l10n::localized("chatpage_error_title"), errorView_);
  label->setAlignment(Qt::AlignCenter);
  auto *reload = new QPushButton(l10n::localized("chatpage_error_reload"), errorView_);
  reload->setObjectName("chatPageReload");
  errorLayout->addStretch();
  errorLayout->addWidget(label);
  errorLayout->addWidget(reload, 0, Qt::AlignCenter);
  errorLayout->addStretch();
  connect(reload, &QPushButton::clicked, this, [this] {
    // A reload by hand starts the count afresh. Otherwise three recent entries would send the very
    // next renderer end straight back to the error view.
    rendererReloads_.clear();
    reloadScript();
  });
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(blank_);
  stack_->addWidget(errorView_);

  auto &centre = NotificationCenter::defaultCenter();
  // The callbacks hold a bare this, so the tokens must be released before the controller goes, as
  // the destructor does. What a callback needs is copied before the hop, because the notification
  // is only a reference that a queued call could outlive.
  observers_.push_back(centre.addObserver(Broadcasts::jsNewState(), nullptr, [this](const ChatListState &s) {
    onGuiThread([this, c = s.counter, j = QString::fromStdString(s.json)] { updateState(c, j); });
  }));
  getPreferredWallpaper();
  observers_.push_back(
      centre.addObserver(Broadcasts::jsWallpaperChanged(), nullptr, [this](const WallpaperChoice &choice) {
        onGuiThread([this, w = choice.wallpaper] {
          // Remembered even while no page runs, so that pageStarted sends the newest choice.
          wallpaper_ = w;
          if (initialised_) setWallpaper(w);
        });
      }));
  observers_.push_back(
      centre.addObserver(Broadcasts::userActiveStatusChanged(), nullptr, [this](const ActiveStatus &s) {
        onGuiThread([this, a = s.active] { setUserActiveState(a); });
      }));
  observers_.push_back(centre.addObserver(Broadcasts::avatarSeqChanged(), nullptr,
                                          [this](const Notification &) { onGuiThread([this] { updateAvatarSeq(); }); }));
  info("viewDidLoad()", "Webview finished loading.");
}

// Makes the view once; later calls return at once, so reloadScript and webView() may both call it
// freely.
void WebViewContentController::makeView() {
  if (webView_) return;
  webView_ = new MessageWebView(this);
  auto *page = new ChatWebPage(profile_->engine(), this);
  QWebEngineSettings *s = page->settings();
  // Set on the page's own settings, not the profile's, and before anything is loaded.
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
  // The page keeps the controller as its parent, so the view shows it without owning it.
  webView_->setPage(page);
  page->setWebChannel(webChannel_);
  // The status and exit code are ignored: a renderer that ends for whatever reason counts the
  // same.
  connect(page, &QWebEnginePage::renderProcessTerminated, this, [this] { rendererEnded(); });
  connect(page, &QWebEnginePage::loadFinished, this, &WebViewContentController::pageLoaded);
  connect(page, &QWebEnginePage::windowCloseRequested, this,
          [this] { log(Logger::Status::warning, "webViewDidClose", "ERROR: WebView DOM window closed."); });
  // Inserting a widget into a filled stack does not show it, so the view is raised by hand, but
  // only over the placeholder.
  const bool blank = stack_->currentWidget() == blank_;
  stack_->insertWidget(0, webView_);
  if (blank) stack_->setCurrentWidget(webView_);
}

const ChatFiles &WebViewContentController::files() const { return profile_->files(); }

MessageWebView *WebViewContentController::webView() {
  makeView();
  return webView_;
}

// The order matters. Observers go first so that no notice starts new work, then the generation
// rises so that queued messages return without running, and then the pool goes while the object is
// still whole. Its jobs use a bare this and call the overridden host methods, which must still
// resolve to this class.
WebViewContentController::~WebViewContentController() {
  observers_.clear();
  generation_++;
  requestQueue_.reset();
}

// On the GUI thread f has finished when this returns; from elsewhere it is only posted, and Qt
// discards it if the controller is destroyed first. Callers must therefore capture by value.
void WebViewContentController::onGuiThread(std::function<void()> f) {
  if (QThread::currentThread() == thread()) f();
  else QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

// Called from the request queue as well, so it reads no field but the constant name_.
void WebViewContentController::log(Logger::Status level, std::string_view function, const std::string &message) {
  Logger::shared().log(level, "WEBVIEW", function, "[" + name_.toStdString() + "] " + message);
}

bool WebViewContentController::showsErrorView() const { return stack_->currentWidget() == errorView_; }

// Emits without looking at initialised_; that check is left to the callers.
void WebViewContentController::call(const QString &function, QJsonArray arguments) {
  emit channel_->pageCall(function, arguments);
}

void WebViewContentController::chatState(const QString &key, const QJsonValue &value) {
  call("chatState", QJsonArray{key, value});
}

// From here until the new page posts init, the setters only remember their values. Must run on the
// GUI thread, since it changes fields and widgets.
void WebViewContentController::reloadScript() {
  initialised_ = false;
  const uint64_t generation = ++generation_;
  answered_.clear();
  makeView();
  stack_->setCurrentWidget(webView_);
  // Messages of the old page that have not started are skipped; those
  // running finish before the new page loads.
  QPointer<WebViewContentController> self(this);
  WorkerPool *queue = requestQueue_.get();
  // The wait happens on a worker, so the window stays responsive while running messages finish.
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::userInteractive), this,
      [self, queue] {
        if (self) queue->drain();
      },
      [generation](WebViewContentController &page) {
        // Of two quick reloads only the last loads: if the first took generation 5 and the second
        // 6, the first finds 6 here and stops. A stopScript in between cancels the load in the
        // same way.
        if (page.generation_ != generation) return;
        page.webView_->load(chatPageUrl());
        page.info("reloadScript()", "Finished loading WKWebView!");
      });
}

void WebViewContentController::callVoicemail() {
  MainQueue::shared().async([] { CallHelper::shared().callVoicemail(); });
}

// The remembered values stay, so a later reloadScript brings the page back with its chat, lock and
// state. Raising the generation also cancels a reload that is still waiting.
void WebViewContentController::stopScript() {
  info("stopScript()", "Halting script- navigating to about:blank");
  initialised_ = false;
  generation_++;
  answered_.clear();
  if (webView_) webView_->load(QUrl("about:blank"));
}

// The value is stored before the check, so a call made too early is not lost: of two chats
// selected before init, pageStarted sends the second. The lock, focus, visibility and activity
// setters follow the same pattern.
void WebViewContentController::selectChat(const QString &convId) {
  current_ = convId;
  if (!initialised_) return;
  info("selectChat(_:)", "Selecting chat " + convId.toStdString());
  call("selectChat", QJsonArray{convId});
}

void WebViewContentController::setConvIdLock(const QString &convId) {
  lockedToConvId_ = convId;
  if (!initialised_) return;
  info("setConvIdLock(_:)", "Locking " + name_.toStdString() + " to chat " + convId.toStdString());
  chatState("lockToConvId", convId);
}

void WebViewContentController::setFocusState(bool focused) {
  isFocused_ = focused;
  if (!initialised_) return;
  info("setFocusState(_:)", std::string("Setting focus state to ") + truth(focused));
  chatState("isFocused", focused);
}

void WebViewContentController::setVisibleState(bool visible) {
  isVisible_ = visible;
  if (!initialised_) return;
  info("setVisibleState(_:)", std::string("Setting visible state to ") + truth(visible));
  chatState("isVisible", visible);
}

void WebViewContentController::setUserActiveState(bool active) {
  isUserActive_ = active;
  if (!initialised_) return;
  info("setUserActiveState(_:)", std::string("Setting user active state to ") + truth(active));
  chatState("userActive", active);
}

// Not remembered, unlike the chat or the focus: before init the call has no effect, and
// pageStarted reads the system's locale afresh. The same holds for setUses24HrClock, with
// DateHelper as its source.
void WebViewContentController::setLocale(const QString &identifier) {
  if (!initialised_) return;
  info("setLocale(_:)", "Setting locale to " + identifier.toStdString());
  chatState("locale", identifier);
}

void WebViewContentController::setUses24HrClock(bool uses24) {
  if (!initialised_) return;
  info("setUses24HrClock(_:)", std::string("Setting time format to use ") + (uses24 ? "24" : "12") + "hr clock");
  chatState("uses24HrClock", uses24);
}

void WebViewContentController::updateState(int64_t counter, const QString &state) {
  // Must stay alive while read is in use, since the parser is given only a view of these bytes.
  const QByteArray text = state.toUtf8();
  JsonDocument read;
  std::string why;
  if (!read.read(std::string_view(text.constData(), static_cast<size_t>(text.size())), false, &why) ||
      !read.root().array()) {
    log(Logger::Status::error, "updateState(counter:state:)",
        "Dropped state " + std::to_string(counter) + ": not a JSON array");
    return;
  }
  const QJsonArray shown = channelValue(read.root()).toArray();
  // Only a higher counter replaces the state kept for replay: with 7 kept, a late 5 leaves it
  // alone, though a running page is still sent the 5 together with its counter.
  if (!lastState_ || lastState_->first < counter) lastState_ = {counter, shown};
  if (!initialised_) return;
  info("updateState(counter:state:)", "Updating state " + std::to_string(counter));
  // The page's numbers are doubles, which hold a counter exactly up to 2 to the power 53.
  call("updateState", QJsonArray{static_cast<double>(counter), shown});
}

// Does not store the value; the broadcast handler and getPreferredWallpaper do that. Any value but
// 1 takes the background away.
void WebViewContentController::setWallpaper(uint32_t wallpaper) {
  const bool grey = wallpaper == 1;
  info("setWallpaper(to:)", std::string("WALLPAPER: Attempting to set wallpaper to ") +
                                (grey ? "background-quorvane_grey" : "nil") + " (<∅>" +
                                (grey ? wallpaperUrl().toString().toStdString() : "nil") + "</∅>)");
  if (grey) call("setBackground", QJsonArray{wallpaperUrl().toString(), 460.0, 468.0});
  else call("setBackground", QJsonArray{QString()});
}

void WebViewContentController::getPreferredWallpaper() { wallpaper_ = ChatWallpaper::readSetting(); }

// Sends just the cache's change number, not pictures.
void WebViewContentController::updateAvatarSeq() {
  call("updateAvatars", QJsonArray{static_cast<double>(AvatarCache::shared().changeSequence())});
}

void WebViewContentController::received(const QJsonValue &posted) {
  std::optional<ChatBridge::PageMessage> message = ChatBridge::read(posted, *this);
  // Two cases are dropped: anything but init before the page has started (false equals false), and
  // a second init after it (true equals true).
  if (!message) return;
  // The gate, on the GUI thread where the flag lives.
  if ((message->type == "init") == initialised_) return;
  if (message->type == "init") return pageStarted();
  if (!ChatBridge::waitsForTheCore(message->type)) return ChatBridge::handle(*message, *this);
  const uint64_t generation = generation_;
  QPointer<WebViewContentController> self(this);
  // The generation is taken on the GUI thread and compared when the job starts, so a message still
  // queued at a reload is skipped. The bare this is valid because the destructor ends the pool
  // before the object goes.
  requestQueue_->async([this, self, generation, message = std::move(*message)] {
    if (generation_ != generation) return;
    ChatBridge::handle(message, *this);
  });
}

void WebViewContentController::pageStarted() {
  // Must come first: the setters below return early without it and the replay would send nothing.
  initialised_ = true;
  setLocale(QLocale::system().name().replace('_', '-'));
  // When the helper cannot tell, the page is not told either. An answer of true, a 12-hour clock,
  // sends uses24HrClock as false.
  if (std::optional<bool> twelve = DateHelper::uses12HourClock()) setUses24HrClock(!*twelve);
  if (lockedToConvId_) setConvIdLock(*lockedToConvId_);
  // Sent directly because the kept state is already parsed, while updateState takes text. It goes
  // before selectChat, so the page has the state when the chat is chosen.
  if (lastState_) {
    info("updateState(counter:state:)", "Updating state " + std::to_string(lastState_->first));
    call("updateState", QJsonArray{static_cast<double>(lastState_->first), lastState_->second});
  }
  if (isFocused_) setFocusState(*isFocused_);
  if (isVisible_) setVisibleState(*isVisible_);
  setUserActiveState(isUserActive_);
  updateAvatarSeq();
  if (current_) selectChat(*current_);
  if (wallpaper_) setWallpaper(*wallpaper_);
}

void WebViewContentController::rendererEnded() {
  log(Logger::Status::error, "webViewWebContentProcessDidTerminate", "ERROR: WebView process terminated!!");
  const int64_t now = steadyMs();
  while (!rendererReloads_.empty() && now - rendererReloads_.front() > 60'000) rendererReloads_.pop_front();
  // Ends at 0, 10 and 20 seconds each reload; a fourth at 30 seconds finds three entries and shows
  // the error view. Had it come at 61 seconds, the first entry would have been dropped and the
  // page reloaded again.
  if (static_cast<int>(rendererReloads_.size()) >= maxRendererReloads) {
    // A renderer that dies at once would otherwise reload for ever.
    log(Logger::Status::error, "webViewWebContentProcessDidTerminate",
        "The page's renderer ended too often: showing the error view");
    initialised_ = false;
    generation_++;
    stack_->setCurrentWidget(errorView_);
    return;
  }
  rendererReloads_.push_back(now);
  reloadScript();
}

void WebViewContentController::answer(BridgeAnswer a) {
  const uint64_t generation = generation_;
  onGuiThread([this, generation, a = std::move(a)] {
    // Both checks are needed. The generation catches an answer that was posted before a reload. A
    // job still running after a reload reads the new generation, and is caught by initialised_,
    // which stays false because the new page loads only once the queue has drained.
    if (generation != generation_ || !initialised_) return;
    if (a.resultJson) {
      // Kept in case the page reports that it could not take this result; answerFailed then logs
      // the prefix. Answers that carry an error leave no entry.
      answered_[a.promiseId] = a.failure;
      emit channel_->settled(a.promiseId, *a.resultJson, QString());
    } else {
      emit channel_->settled(a.promiseId, QString(), a.error);
    }
  });
}

void WebViewContentController::answerFailed(const QString &promiseId, const std::string &error) {
  onGuiThread([this, promiseId, error] {
    auto it = answered_.find(promiseId);
    // An id that had no result from the current page is ignored, so a late or repeated report
    // after a reload does not cause another.
    if (!initialised_ || it == answered_.end()) return;
    // Logged before the reload, which clears answered_ and would leave the iterator dangling.
    log(Logger::Status::error, "settlePromise", it->second.toStdString() + error);
    reloadScript();
  });
}

void WebViewContentController::reloadPage() {
  // From the request queue this only posts, so the calling job can end; the reload waits for that
  // queue and must not be awaited from within it.
  onGuiThread([this] { reloadScript(); });
}

void WebViewContentController::addContextMenuContext(const QString &type, const QString &path) {
  onGuiThread([this, type, path] {
    if (webView_) webView_->addContextMenuContext(type, path);
  });
}

void WebViewContentController::showAttachmentError(const AttachmentErrorPayload &payload, uint32_t index,
                                                   const QString &convId) {
  // The dialog is a widget and needs the GUI thread. The arguments are copied since the caller's
  // references may be gone by then.
  runOnMainForOwner(QPointer<WebViewContentController>(this), [payload, index, convId](WebViewContentController &page) {
    page.showAttachmentErrorNow(payload, index, convId);
  });
}

void WebViewContentController::showAttachmentErrorNow(const AttachmentErrorPayload &payload, uint32_t index,
                                                      const QString &convId) {
  const char *fn = "showAttachmentError(payload:msgid:convid:)";
  // The user may have moved to another chat since the upload failed; the dialog is shown only for
  // the one still selected.
  if (!current_ || *current_ != convId) return;
  if (!window() || !window()->isVisible()) return;
  if (!payload.state) {
    log(Logger::Status::error, fn, "Couldn't get state for error");
    return;
  }
  const uint32_t state = *payload.state;
  // A missing size becomes empty text, so the later arguments keep their places.
  auto size = [](std::optional<uint64_t> bytes) { return bytes ? l10n::fileSize(*bytes) : QString(); };
  // Each stem leads to two texts: tooLarge uses attachments_fileTooLarge_title and
  // attachments_fileTooLarge_text. A new state needs an entry here and both texts.
  static const std::map<uint32_t, const char *> stems = {
      {AttachmentState::quotaExceeded, "attachments_notEnoughCloudStorage"},
      {AttachmentState::refused, "attachments_uploadForbidden"},
      {AttachmentState::tooLarge, "attachments_fileTooLarge"},
      {AttachmentState::fileNotFound, "attachments_fileNotFound"}};
  auto stem = stems.find(state);
  if (stem == stems.end()) {
    info(fn, "Unhandled attachment error state: " + std::to_string(state));
    return;
  }
  L10nArgs args;
  // The order is that of the text's placeholders: tooLarge passes the file's size and then the
  // limit, quotaExceeded the file's size alone, and the other two states nothing.
  if (state == AttachmentState::quotaExceeded || state == AttachmentState::tooLarge)
    args.emplace_back(size(payload.fileSize));
  if (state == AttachmentState::tooLarge) args.emplace_back(size(payload.maxFileSize));
  // The title is the dialog's message and the explanation its informative text.
  const QString title = l10n::localized(QString(stem->second) + "_title");
  QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
  box.setInformativeText(l10n::format(l10n::localized(QString(stem->second) + "_text"), args));
  QPushButton *retry = box.addButton(l10n::localized("dialog_retry"), QMessageBox::AcceptRole);
  QPushButton *cancelUpload = box.addButton(l10n::localized("dialog_delete_button"), QMessageBox::DestructiveRole);
  box.addButton(l10n::localized("dialog_cancel"), QMessageBox::RejectRole);
  info(fn, "Showing attachment error for state: " + std::to_string(state));
  // Runs its own event loop, so the selected chat can change while the dialog is open. The
  // commands below use the index and convId passed in and so still reach the message it was shown
  // for.
  box.exec();
  const std::string which = std::to_string(index) + " in " + convId.toStdString();
  if (box.clickedButton() == retry) {
    info(fn, "User attempting to retry uploading message " + which);
    AttachmentUploadRetryCommand(convId.toStdString(), index).sendAsync(DispatchQos::userInitiated);
  } else if (box.clickedButton() == cancelUpload) {
    info(fn, "User attempting to cancel uploading message " + which);
    AttachmentUploadCancelCommand(convId.toStdString(), index).sendAsync(DispatchQos::userInitiated);
  }
}
