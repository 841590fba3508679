/*
 * Turns D-Bus signals into calls of one callback, and sends the launcher badge as a signal of its
 * own. The constructor subscribes to both screen savers on the session bus, then asks logind for
 * this process's session and subscribes to its Lock and Unlock. Each slot passes its value
 * straight to the callback and keeps no state.
 */
#include "phone/hollin/desktop/app/mainwindow/DesktopSignals.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

ScreenLockWatch::ScreenLockWatch(std::function<void(bool)> locked, QDBusConnection session, QDBusConnection system)
    : locked_(std::move(locked)) {
  for (const char *iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"})
    session.connect(QString(), QString(), iface, "ActiveChanged", this, SLOT(activeChanged(bool)));
  if (!system.isConnected()) return;
  // Only our own session's lock counts, not another user's.
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                    "org.freedesktop.login1.Manager", "GetSessionByPID");
  ask << static_cast<uint32_t>(getpid());
  // Blocks the constructing thread for up to 1000 ms. An error, a timeout or an empty reply ends
  // the set-up here, with the screen saver subscriptions still in place.
  QDBusMessage reply = system.call(ask, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
  if (path.isEmpty()) return;
  system.connect("org.freedesktop.login1", path, "org.freedesktop.login1.Session", "Lock", this,
                 SLOT(sessionLocked()));
  system.connect("org.freedesktop.login1", path, "org.freedesktop.login1.Session", "Unlock", this,
                 SLOT(sessionUnlocked()));
}

void ScreenLockWatch::activeChanged(bool active) { locked_(active); }
void ScreenLockWatch::sessionLocked() { locked_(true); }
void ScreenLockWatch::sessionUnlocked() { locked_(false); }

namespace LauncherBadge {

void update(int64_t count, QDBusConnection bus) {
  if (!bus.isConnected()) return;
  QDBusMessage signal =
      QDBusMessage::createSignal("/com/canonical/unity/launcherentry/quorvane", "com.canonical.Unity.LauncherEntry",
                                 "Update");
  QVariantMap properties;
  // Zero and below are sent too, so that a badge shown earlier is hidden: 3 goes out as 3 and
  // true, -1 as 0 and false.
  properties.insert("count", QVariant::fromValue<qint64>(count > 0 ? count : 0));
  properties.insert("count-visible", count > 0);
  signal << QString(appUri) << properties;
  bus.send(signal);
}

}  // namespace LauncherBadge
