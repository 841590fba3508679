#pragma once
// The core's notifications part: a growing change sequence is raised for
// the view model to fetch. As the delegate of the desktop's notification
// centre it opens the chat or the meetings tab on a click and sends a
// typed reply after marking the conversation read.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/desktopnotifications/UserNotification.h"
#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class SubscriptionsModel;

class NotificationsModel : public std::enable_shared_from_this<NotificationsModel>, public UserNotificationDelegate {
 public:
  enum class NotificationsProperties { initialised, couldRetrieveNotifications, messageSent };

  explicit NotificationsModel(std::shared_ptr<SubscriptionsModel> subscriptionsModel);

  Event<NotificationsProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = 0;
  int64_t changeSeq = 0;
  std::shared_ptr<SubscriptionsModel> subscriptionsModel;
  // What the main window offers; absent while there is none.
  std::function<void()> bringMainWindowToFront;
  std::function<void()> meetingsButtonClicked;

  void consumeState(const State::Notifications &state);
  // Every notification is shown, also while the application is in front.
  bool shouldPresent(const UserNotification &) const { return true; }
  // The user clicked a shown notification, or replied with the text.
  void didActivate(const UserNotification &notification, const std::optional<std::string> &reply) override;

 private:
  static void replyToNotification(const std::string &convid, uint64_t msgid, const std::string &reply);
};
