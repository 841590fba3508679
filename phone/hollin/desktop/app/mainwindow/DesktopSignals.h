#pragma once
// The main window's links to the desktop over D-Bus: the screen lock as
// the screen savers (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver)
// and logind's session report it, the last report heard winning; and the
// launcher's badge (com.canonical.Unity.LauncherEntry), shown only for a
// count above zero.

#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <functional>

class ScreenLockWatch : public QObject {
  Q_OBJECT

 public:
  // locked(true) when the screen locks or the saver starts, locked(false)
  // when it unlocks. The system bus is optional.
  ScreenLockWatch(std::function<void(bool)> locked, QDBusConnection session = QDBusConnection::sessionBus(),
                  QDBusConnection system = QDBusConnection::systemBus());

 private slots:
  void activeChanged(bool active);
  void sessionLocked();
  void sessionUnlocked();

 private:
  std::function<void(bool)> locked_;
};

namespace LauncherBadge {
// The desktop entry the badge belongs to.
constexpr const char *appUri = "application://quorvane.desktop";
void update(int64_t count, QDBusConnection bus = QDBusConnection::sessionBus());
}  // namespace LauncherBadge
