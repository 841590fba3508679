/*
 * Shows notifications over D-Bus and brings the user's answers back to the delegate. deliver()
 * shapes each Notify call by what the service says it can do, then files a copy of the
 * notification under the id it gets back. The signal slots look that id up again to learn which
 * notification was acted on. delivered_ and order_ must hold the same ids, since trimming the
 * oldest and closing one both remove from the two together.
 */
#include "phone/hollin/desktop/app/desktopnotifications/DesktopNotificationCentre.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
constexpr const char *tag = "VIEW";
}  // namespace

DesktopNotificationCentre::DesktopNotificationCentre(QDBusConnection bus) : bus_(std::move(bus)) {
  // QtDBus finds the slots through these strings at run time, so a slot that is renamed or takes
  // other arguments breaks its connection without a compile error.
  bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
  bus_.connect(service, path, interface, QStringLiteral("NotificationReplied"), this,
               SLOT(notificationReplied(uint, QString)));
  bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(uint, uint)));
}

DesktopNotificationCentre &DesktopNotificationCentre::shared() {
  // Made at the first call and not deleted, so its destructor does not run among the other statics
  // at exit.
  static DesktopNotificationCentre *centre = new DesktopNotificationCentre();
  return *centre;
}

const QStringList &DesktopNotificationCentre::capabilities() {
  // The empty optional means not asked yet, which an empty list could not tell apart from an
  // answer without capabilities.
  if (!capabilities_) {
    QDBusReply<QStringList> reply =
        bus_.call(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities")));
    capabilities_ = reply.isValid() ? reply.value() : QStringList();
  }
  return *capabilities_;
}

QString DesktopNotificationCentre::bodyText(const std::string &text, bool markup) {
  QString body = QString::fromStdString(text);
  // A text of 1200 UTF-16 units keeps its first 999 and gains an ellipsis, 1000 in all. Escaping
  // follows the cut, so no entity is split, but the escaped body may be longer than the cap.
  if (body.size() > maxBodyLength) body = body.left(maxBodyLength - 1) + QChar(0x2026);
  return markup ? body.toHtmlEscaped() : body;
}

std::optional<uint32_t> DesktopNotificationCentre::deliver(const UserNotification &n) {
  const QStringList &caps = capabilities();
  // Actions go in pairs of key and label, hence the empty string after each key.
  QStringList actions = {QStringLiteral("default"), QString()};
  if (n.hasReplyButton && caps.contains(QStringLiteral("inline-reply")))
    actions << QStringLiteral("inline-reply") << QString();
  // The desktop's server plays the sound from its own theme, so the
  // process opens no second audio stack beside the core's; a silent
  // notification says so, or a server would play its default.
  QVariantMap hints;
  if (n.playsSound)
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  else
    hints.insert(QStringLiteral("suppress-sound"), true);
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
  // The zero asks for a new notification instead of replacing one, and -1 leaves the display time
  // to the service. The casts matter, as D-Bus checks argument types.
  call << QStringLiteral("Quorvane") << uint(0) << QString() << QString::fromStdString(n.title)
       << bodyText(n.informativeText, caps.contains(QStringLiteral("body-markup"))) << actions << hints
       << int(-1);
  QDBusReply<uint> reply = bus_.call(call);
  if (!reply.isValid()) {
    logError(tag, "deliver", "The desktop's notification service refused: " + reply.error().name().toStdString());
    return std::nullopt;
  }
  const uint32_t id = reply.value();
  // An id already on file keeps its place in the queue; queued twice, it would be left behind once
  // when its notification closes.
  if (!delivered_.count(id)) order_.push_back(id);
  delivered_[id] = n;
  while (order_.size() > maxDelivered) {
    delivered_.erase(order_.front());
    order_.pop_front();
  }
  return id;
}

const UserNotification *DesktopNotificationCentre::find(uint id) const {
  auto it = delivered_.find(id);
  return it == delivered_.end() ? nullptr : &it->second;
}

void DesktopNotificationCentre::actionInvoked(uint id, const QString &action) {
  const UserNotification *n = find(id);
  if (!n || action != QStringLiteral("default")) return;
  // The delegate gets a copy, since a deliver() made from within didActivate may evict the entry
  // that n points to.
  UserNotification clicked = *n;
  if (std::shared_ptr<UserNotificationDelegate> model = delegate.lock()) model->didActivate(clicked, std::nullopt);
}

void DesktopNotificationCentre::notificationReplied(uint id, const QString &text) {
  const UserNotification *n = find(id);
  if (!n) return;
  UserNotification replied = *n;
  if (std::shared_ptr<UserNotificationDelegate> model = delegate.lock()) model->didActivate(replied, text.toStdString());
}

void DesktopNotificationCentre::notificationClosed(uint id, uint) {
  // An unknown id must stop here: the search below would yield end(), which may not be erased.
  if (!delivered_.erase(id)) return;
  order_.erase(std::find(order_.begin(), order_.end(), id));
}
