#include "phone/hollin/desktop/app/displaysleep/DisplaySleepPreventer.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QVariant>
#include <string>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

const char kScreenSaver[] = "org.freedesktop.ScreenSaver";
const char kSessionManager[] = "org.gnome.SessionManager";
// The session manager's "inhibit idle" flag.
constexpr uint32_t kInhibitIdle = 8;

std::string text(const QString &s) { return s.toStdString(); }

QDBusMessage call(QDBusConnection &bus, QDBusMessage message) {
  return bus.call(message, QDBus::Block, DisplaySleepPreventer::callTimeoutMs);
}

// The cookie of a reply, or 0 with the error's name.
uint32_t cookieOf(const QDBusMessage &reply, QString &error) {
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
    bool ok = false;
    uint32_t cookie = reply.arguments().first().toUInt(&ok);
    if (ok && cookie != 0) return cookie;
    error = "no cookie";
    return 0;
  }
  error = reply.errorName().isEmpty() ? QString("no reply") : reply.errorName();
  return 0;
}

}  // namespace

DisplaySleepPreventer::DisplaySleepPreventer(QDBusConnection bus, QDBusConnection systemBus)
    : bus_(std::move(bus)), systemBus_(std::move(systemBus)) {}

DisplaySleepPreventer::~DisplaySleepPreventer() {
  for (auto &[sender, held] : held_) QObject::disconnect(held.destroyed);
  for (auto &[sender, destroyed] : refused_) QObject::disconnect(destroyed);
}

DisplaySleepPreventer &DisplaySleepPreventer::shared() {
  static DisplaySleepPreventer *preventer = new DisplaySleepPreventer();
  return *preventer;
}

bool DisplaySleepPreventer::preventDisplaySleep(QObject *sender, const QString &activityReason) {
  const char *function = "preventDisplaySleep(sender:activityReason:)";
  if (held_.count(sender) != 0) {
    logError("APP", function, "Failed to prevent sleep. Sender already preventing (" + text(activityReason) + ")");
    return false;
  }
  QString error;
  Service service = Service::screenSaver;
  uint32_t cookie = 0;
  QDBusUnixFileDescriptor lock;
  if (bus_.isConnected()) {
    QDBusMessage inhibit = QDBusMessage::createMethodCall(kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver,
                                                          "Inhibit");
    inhibit << QString("Quorvane") << activityReason;
    cookie = cookieOf(call(bus_, inhibit), error);
    if (cookie == 0) {
      service = Service::sessionManager;
      QDBusMessage idle = QDBusMessage::createMethodCall(kSessionManager, "/org/gnome/SessionManager",
                                                         kSessionManager, "Inhibit");
      idle << QString("Quorvane") << uint32_t{0} << activityReason << kInhibitIdle;
      QString second;
      cookie = cookieOf(call(bus_, idle), second);
      if (cookie == 0) error += ", " + second;
    }
  } else {
    error = "no session bus";
  }
  if (cookie == 0) {
    service = Service::logind;
    QString third;
    lock = logindInhibit(activityReason, third);
    if (!lock.isValid()) error += ", " + third;
  }
  if (cookie == 0 && !lock.isValid()) {
    // Without any inhibit service every call would fail the same way: the
    // desktop is named once, and the senders' releases are expected.
    if (!warned_) {
      warned_ = true;
      logWarning("APP", function,
                 "Failed to prevent display sleep (" + text(activityReason) +
                     "): the desktop offers no way to keep the display on. Error:" + text(error));
    }
    if (refused_.count(sender) == 0)
      refused_[sender] = QObject::connect(sender, &QObject::destroyed, [this, sender] { refused_.erase(sender); });
    return false;
  }
  logInfo("APP", function,
          "Successfully prevented display sleep (" + text(activityReason) + "). ID:" +
              (lock.isValid() ? "logind" : std::to_string(cookie)));
  Held held{service, cookie, {}, lock};
  held.destroyed = QObject::connect(sender, &QObject::destroyed, [this, sender] { release(sender, true); });
  held_.emplace(sender, std::move(held));
  return true;
}

QDBusUnixFileDescriptor DisplaySleepPreventer::logindInhibit(const QString &activityReason, QString &error) {
  if (!systemBus_.isConnected()) {
    error = "no system bus";
    return {};
  }
  QDBusMessage inhibit = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                        "org.freedesktop.login1.Manager", "Inhibit");
  inhibit << QString("idle") << QString("Quorvane") << activityReason << QString("block");
  QDBusReply<QDBusUnixFileDescriptor> reply = call(systemBus_, inhibit);
  if (reply.isValid() && reply.value().isValid()) return reply.value();
  error = reply.error().name().isEmpty() ? QString("no descriptor") : reply.error().name();
  return {};
}

bool DisplaySleepPreventer::allowDisplaySleep(QObject *sender) { return release(sender, false); }

bool DisplaySleepPreventer::release(const QObject *sender, bool senderGone) {
  const char *function = "allowDisplaySleep(sender:)";
  auto found = held_.find(sender);
  if (auto refused = refused_.find(sender); found == held_.end() && refused != refused_.end()) {
    QObject::disconnect(refused->second);
    refused_.erase(refused);
    return false;
  }
  if (found == held_.end()) {
    logError("APP", function, "Failed to remove sleep prevention. No such preventer.");
    return false;
  }
  const Held &held = found->second;
  if (held.service == Service::logind) {
    logInfo("APP", function, "Successfully removed sleep prevention. ID:logind");
    QObject::disconnect(held.destroyed);
    held_.erase(found);  // closes the descriptor, which ends the inhibit
    return true;
  }
  QDBusMessage message =
      held.service == Service::screenSaver
          ? QDBusMessage::createMethodCall(kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver, "UnInhibit")
          : QDBusMessage::createMethodCall(kSessionManager, "/org/gnome/SessionManager", kSessionManager, "Uninhibit");
  message << held.cookie;
  QDBusMessage reply = call(bus_, message);
  const std::string id = std::to_string(held.cookie);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    logError("APP", function,
             "Failed to remove sleep prevention. ID:" + id + ". Error:" + text(reply.errorName()));
    // A destroyed sender can never try again: its entry goes, and the
    // desktop drops the inhibit with our connection at the latest.
    if (!senderGone) return false;
  } else {
    logInfo("APP", function, "Successfully removed sleep prevention. ID:" + id);
  }
  QObject::disconnect(held.destroyed);
  held_.erase(found);
  return reply.type() == QDBusMessage::ReplyMessage;
}
