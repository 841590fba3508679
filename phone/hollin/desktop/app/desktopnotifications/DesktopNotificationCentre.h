#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the
// session bus) as the user-notification centre of the application: it
// shows notifications, and hands a click ("default" action) or an inline
// reply back to its delegate with the notification it belongs to. Bodies
// are plain text (escaped where the service reads markup), capped, and
// never logged; signals for ids it did not give out are ignored.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/desktopnotifications/UserNotification.h"

class DesktopNotificationCentre : public QObject {
  Q_OBJECT

 public:
  static constexpr int maxBodyLength = 1000;
  static constexpr size_t maxDelivered = 256;

  explicit DesktopNotificationCentre(QDBusConnection bus = QDBusConnection::sessionBus());
  // The application's one centre, on the session bus. Main queue.
  static DesktopNotificationCentre &shared();

  std::weak_ptr<UserNotificationDelegate> delegate;

  // Shows the notification; its id, or nothing when the service refused.
  std::optional<uint32_t> deliver(const UserNotification &notification);
  // The body as the service gets it: capped, and escaped for a service
  // that reads markup, so no text of a message becomes a tag or a link.
  static QString bodyText(const std::string &text, bool markup);
  size_t deliveredCount() const { return delivered_.size(); }

 private slots:
  void actionInvoked(uint id, const QString &action);
  void notificationReplied(uint id, const QString &text);
  void notificationClosed(uint id, uint reason);

 private:
  const QStringList &capabilities();
  const UserNotification *find(uint id) const;
  QDBusConnection bus_;
  std::optional<QStringList> capabilities_;
  std::map<uint32_t, UserNotification> delivered_;
  std::deque<uint32_t> order_;
};
