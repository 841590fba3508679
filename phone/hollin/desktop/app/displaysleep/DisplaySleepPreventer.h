#pragma once
// Keeps the display awake for as long as any asking object wants it: one
// inhibit per object, held with org.freedesktop.ScreenSaver's Inhibit (or
// org.gnome.SessionManager's idle inhibit where the first is missing) and
// given back with the matching call. An object destroyed while it still
// holds its inhibit gives it back then, so a forgotten release cannot keep
// the display on for the rest of the process. Main thread only.

#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>

class DisplaySleepPreventer {
 public:
  // Each D-Bus call waits at most this long for the desktop's answer.
  static constexpr int callTimeoutMs = 2000;

  explicit DisplaySleepPreventer(QDBusConnection bus = QDBusConnection::sessionBus());
  ~DisplaySleepPreventer();
  DisplaySleepPreventer(const DisplaySleepPreventer &) = delete;
  DisplaySleepPreventer &operator=(const DisplaySleepPreventer &) = delete;
  // The process's one preventer, on the session bus.
  static DisplaySleepPreventer &shared();

  // False when the sender already holds one (the first stays) or the
  // desktop refused.
  bool preventDisplaySleep(QObject *sender, const QString &activityReason);
  // False when the sender holds none, or the release failed (the entry
  // stays so that the caller may try again).
  bool allowDisplaySleep(QObject *sender);
  bool isPreventing(const QObject *sender) const { return held_.count(sender) != 0; }
  size_t count() const { return held_.size(); }

 private:
  enum class Service { screenSaver, sessionManager };
  struct Held {
    Service service;
    uint32_t cookie;
    QMetaObject::Connection destroyed;
  };
  bool release(const QObject *sender, bool senderGone);
  QDBusConnection bus_;
  std::map<const QObject *, Held> held_;
};
