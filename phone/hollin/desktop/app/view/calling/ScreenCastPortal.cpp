/*
 * Walks the desktop portal through its screen cast exchange as a small state machine. step_ names
 * the request in progress, with idle meaning none. Each of the first three steps listens for its
 * Response signal, sends its call, and is continued by onResponse(); the last step, openRemote, is
 * answered by the method reply itself. A timer limits each step, and every failure during the
 * exchange returns to idle before it is signalled. The restore token and the serial number are
 * shared by all objects in the process.
 */
#include "phone/hollin/desktop/app/view/calling/ScreenCastPortal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <mutex>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// Monitors and windows; the pointer drawn into the picture; the choice
// kept while this program runs.
constexpr uint kSourceTypes = 1 | 2;
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistWhileRunning = 1;
// The portal's chooser waits for the user: a generous but finite limit.
constexpr int kStepLimitMs = 120000;

// A desktop without the portal or its screen cast, as against one that
// said no.
bool lacking(const QDBusError &error) {
  // These four errors are reported as unavailable; any other error from a call is reported as
  // refused.
  return error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::UnknownInterface ||
         error.type() == QDBusError::UnknownMethod || error.type() == QDBusError::UnknownObject;
}

// Guards the restore token, which outlives any one portal object.
std::mutex g_token_lock;
QString g_restore_token;
int g_serial;

}  // namespace

ScreenCastPortal::ScreenCastPortal(QObject *parent) : QObject(parent) {
  limit_.setSingleShot(true);
  connect(&limit_, &QTimer::timeout, this, [this] { fail(Failure::noAnswer, QStringLiteral("The desktop portal did not answer")); });
}

ScreenCastPortal::~ScreenCastPortal() { stopListening(); }

// The process id and a rising serial keep tokens distinct: process 4242 gets quorvane4242_1, then
// quorvane4242_2.
QString ScreenCastPortal::nextToken() { return QStringLiteral("quorvane%1_%2").arg(getpid()).arg(++g_serial); }

void ScreenCastPortal::start() {
  // A start during a running exchange is dropped, and the signal that follows belongs to the first
  // one.
  if (busy()) return;
  // A new pick ends the session of the one before, and with it its stream.
  if (!session_.isEmpty())
    QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
        kService, session_, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
  // The close is not waited for, so the old path is forgotten at once and cannot be used by the
  // new exchange.
  session_.clear();
  const QString token = nextToken();
  // Two separate tokens: the first names the request, and so the path to listen on, the second
  // names the session.
  QVariantMap options{{"handle_token", token}, {"session_handle_token", nextToken()}};
  awaitResponse(Step::createSession, token);
  call(Step::createSession, "CreateSession", {options});
}

void ScreenCastPortal::awaitResponse(Step step, const QString &token) {
  // Just one request is listened to at a time, so the one before is dropped first.
  stopListening();
  step_ = step;
  // The request's path is known before the call, so its answer cannot
  // arrive before this side listens for it.
  QString sender = QDBusConnection::sessionBus().baseService().mid(1);
  sender.replace('.', '_');
  requestPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  QDBusConnection::sessionBus().connect(kService, requestPath_, kRequest, "Response", this,
                                        SLOT(onResponse(uint, QVariantMap)));
  // Restarts the timer, so each step has two minutes of its own.
  limit_.start(kStepLimitMs);
}

void ScreenCastPortal::stopListening() {
  // An empty path means nothing is connected, which makes a repeated call harmless, as when
  // onResponse() is followed by fail().
  if (requestPath_.isEmpty()) return;
  QDBusConnection::sessionBus().disconnect(kService, requestPath_, kRequest, "Response", this,
                                           SLOT(onResponse(uint, QVariantMap)));
  requestPath_.clear();
}

void ScreenCastPortal::call(Step step, const QString &method, const QList<QVariant> &args) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
  m.setArguments(args);
  auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, step](QDBusPendingCallWatcher *w) {
    w->deleteLater();
    // A reply may come after the exchange has moved on, through a Response, a timeout or a
    // failure. Its result no longer matters then, and an error in it must not end the later step.
    if (step_ != step) return;
    if (w->isError()) {
      fail(lacking(w->error()) ? Failure::unavailable : Failure::refused,
           w->error().message().isEmpty() ? w->error().name() : w->error().message());
      return;
    }
    if (step != Step::openRemote) return;  // the answer comes as Response
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    // The reply's wrapper closes its own descriptor when destroyed, so a duplicate is made for the
    // receiver. It is numbered 3 or higher, clear of the standard streams, and is closed on exec.
    const int fd = reply.value().isValid() ? fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    // Idle comes before either signal, so a receiver may call start() from its slot.
    step_ = Step::idle;
    limit_.stop();
    if (fd < 0) {
      logError("VIEW", "ScreenCastPortal", "Screen cast portal: The desktop portal gave no PipeWire connection");
      emit failed(Failure::noStream);
      return;
    }
    // The node was stored by the Start response, since this reply carries the descriptor alone.
    emit started(static_cast<uint32_t>(property("node").toUInt()), fd);
  });
}

void ScreenCastPortal::fail(Failure why, const QString &detail) {
  stopListening();
  limit_.stop();
  // Set before the signal, so busy() is already false for whoever handles the failure.
  step_ = Step::idle;
  logError("VIEW", "ScreenCastPortal", "Screen cast portal: " + detail.toStdString());
  emit failed(why);
}

void ScreenCastPortal::onResponse(uint response, const QVariantMap &results) {
  const Step step = step_;
  stopListening();
  // Zero is success, 1 is the user's own cancelling, and any other value counts as a refusal.
  if (response != 0) {
    if (response == 1) fail(Failure::cancelled, QStringLiteral("Sharing was cancelled"));
    else fail(Failure::refused, QStringLiteral("The desktop portal refused"));
    return;
  }
  if (step == Step::createSession) {
    session_ = results.value("session_handle").toString();
    if (session_.isEmpty()) {
      fail(Failure::noStream, QStringLiteral("The desktop portal made no session"));
      return;
    }
    const QString token = nextToken();
    QVariantMap options{{"handle_token", token},
                        {"types", kSourceTypes},
                        {"multiple", false},
                        {"cursor_mode", kCursorEmbedded},
                        {"persist_mode", kPersistWhileRunning}};
    {
      std::lock_guard<std::mutex> g(g_token_lock);
      // Sent only when an earlier share in this process left a token; otherwise the option is
      // absent.
      if (!g_restore_token.isEmpty()) options.insert("restore_token", g_restore_token);
    }
    awaitResponse(Step::selectSources, token);
    call(Step::selectSources, "SelectSources", {QVariant::fromValue(QDBusObjectPath(session_)), options});
  } else if (step == Step::selectSources) {
    const QString token = nextToken();
    // Listening starts before the call here too; this also sets step_, against which the call's
    // reply is compared.
    awaitResponse(Step::start, token);
    call(Step::start, "Start",
         {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap{{"handle_token", token}}});
  } else if (step == Step::start) {
    uint32_t node = 0;
    bool found = false;
    const QVariant streams = results.value("streams");
    // The streams come as an undecoded D-Bus argument, an array of structures with a node id and
    // properties. Any other form leaves found false.
    if (streams.canConvert<QDBusArgument>()) {
      const QDBusArgument arg = streams.value<QDBusArgument>();
      arg.beginArray();
      while (!arg.atEnd()) {
        uint id = 0;
        QVariantMap properties;
        arg.beginStructure();
        arg >> id >> properties;
        arg.endStructure();
        // Only the first stream's node is kept, but the loop reads on so that the array is closed
        // properly. A separate flag is used so that no node id has to mean "none".
        if (!found) node = id;
        found = true;
      }
      arg.endArray();
    }
    if (!found) {
      fail(Failure::noStream, QStringLiteral("The desktop portal started no stream"));
      return;
    }
    const QString restore = results.value("restore_token").toString();
    // A response without a token leaves the earlier one in place.
    if (!restore.isEmpty()) {
      std::lock_guard<std::mutex> g(g_token_lock);
      g_restore_token = restore;
    }
    setProperty("node", node);
    // OpenPipeWireRemote has no Response to wait for, so the step and the timer are set by hand
    // instead of through awaitResponse().
    step_ = Step::openRemote;
    limit_.start(kStepLimitMs);
    call(Step::openRemote, "OpenPipeWireRemote", {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap{}});
  }
}
