#pragma once
// Keeps the display awake for as long as any asking object wants it: one
// inhibit per object, held with org.freedesktop.ScreenSaver's Inhibit (or
// org.gnome.SessionManager's idle inhibit where the first is missing, or
// logind's idle inhibit on the system bus where neither is) and given back
// with the matching call. An object destroyed while it still holds its
// inhibit gives it back then, so a forgotten release cannot keep the
// display on for the rest of the process. A desktop with none of the three
// is told of once, as a warning. Main thread only.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>

class DisplaySleepPreventer {
 public:
  // Each D-Bus call waits at most this long for the desktop's answer.
  static constexpr int callTimeoutMs = 2000;

  explicit DisplaySleepPreventer(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QDBusConnection systemBus = QDBusConnection::systemBus());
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
  enum class Service { screenSaver, sessionManager, logind };
  struct Held {
    Service service;
    uint32_t cookie;
    QMetaObject::Connection destroyed;
    // logind's inhibit lasts as long as this descriptor stays open.
    QDBusUnixFileDescriptor lock;
  };
  bool release(const QObject *sender, bool senderGone);
  QDBusUnixFileDescriptor logindInhibit(const QString &activityReason, QString &error);
  QDBusConnection bus_;
  QDBusConnection systemBus_;
  std::map<const QObject *, Held> held_;
  // Senders refused for want of any inhibit service: their release is no fault.
  std::map<const QObject *, QMetaObject::Connection> refused_;
  bool warned_ = false;
};
