/*
 * Tells of new notifications and acts on the user's answer to a shown one. consumeState raises the
 * event only when the change sequence has grown, whatever else the part brings. didActivate goes
 * one of three ways: a meeting opens the meetings tab, a reply is sent without raising the window,
 * and a plain click switches to the chat by broadcast. A reply needs the conversation in
 * subscriptionsModel, so one that is not there is subscribed first and the reply goes out from the
 * callback.
 */
#include "phone/hollin/desktop/app/models/notifications/NotificationsModel.h"

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
constexpr const char *tag = "MODEL";
constexpr const char *activated = "userNotificationCenter(_:didActivate:)";
}  // namespace

NotificationsModel::NotificationsModel(std::shared_ptr<SubscriptionsModel> subscriptions)
    : subscriptionsModel(std::move(subscriptions)) {}

void NotificationsModel::consumeState(const State::Notifications &state) {
  // Any counter but the current one is taken, also a lower one.
  if (state.counter == counter) return;
  logInfo("ECAPI", "consumeState", "New Notifications state: " + std::to_string(state.counter));
  counter = state.counter;
  if (changeSeq < state.changeSeq) {
    // Stored before the raise, since the view model's handler reads changeSeq from the model.
    changeSeq = state.changeSeq;
    propertyChanged.raise(NotificationsProperties::couldRetrieveNotifications);
  }
  initialised = true;
}

void NotificationsModel::didActivate(const UserNotification &n, const std::optional<std::string> &reply) {
  if (n.isConference) {
    logInfo(tag, activated, "Conference notification clicked");
    if (bringMainWindowToFront) bringMainWindowToFront();
    if (meetingsButtonClicked) meetingsButtonClicked();
    return;
  }
  if (!n.convid || !n.msgid) return;
  // Copies, because the lambdas below may run after the notification passed in is gone.
  const std::string convid = *n.convid;
  const uint64_t msgid = *n.msgid;
  if (reply) {
    logInfo(tag, activated, "Notification reply sent to " + convid);
    const std::string text = *reply;
    if (subscriptionsModel->conversations.count(convid)) {
      globalQueue(DispatchQos::userInitiated).async([convid, msgid, text] { replyToNotification(convid, msgid, text); });
    } else {
      logInfo(tag, activated, "Notification model must subscribe before sending reply");
      subscriptionsModel->subscribe(convid, [convid, msgid, text](const std::shared_ptr<ChatModel> &) {
        replyToNotification(convid, msgid, text);
      });
    }
    return;
  }
  logInfo(tag, activated, "Notification clicked: switching to chat " + convid);
  if (bringMainWindowToFront) bringMainWindowToFront();
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = convid});
}

void NotificationsModel::replyToNotification(const std::string &convid, uint64_t msgid, const std::string &reply) {
  SetReadIndexCommand(convid, msgid).send();
  logInfo(tag, "replyToNotification(convid:reply:)", "Notification model can now send reply");
  SendMessageCommand(convid, reply).send();
}
