// The notifications model with the desktop's notification centre over
// python-dbusmock's notification daemon: a chat notification goes out as
// Notify with its body escaped for a markup-reading service and an inline
// reply offered; the daemon's ActionInvoked opens the chat; its
// NotificationReplied marks the conversation read and then sends the reply
// to the core; a signal for an id the centre never gave is ignored.
#include <gtest/gtest.h>

#include <QApplication>

#include "phone/hollin/desktop/app/desktopnotifications/DesktopNotificationCentre.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsModel.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/notification_daemon.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"

namespace {

class NotificationsOnTheDesktop : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(NotificationDaemon::start(*session_, "body body-markup actions inline-reply"));
  }
  std::string calls() { return NotificationDaemon::calls(); }
  void daemonSignal(const std::string &signal, const std::string &signature, const std::string &args) {
    NotificationDaemon::send(signal, signature, args);
  }
};

TEST_F(NotificationsOnTheDesktop, NotifyClickAndInlineReply) {
  UiLogCapture log;
  FakeLocalApi fake(R"({"actions": {"im_set_properties": [{"body": "{}"}], "im_send_message": [{"body": "{}"}]}})");
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  auto subscriptions = std::make_shared<SubscriptionsModel>();
  subscriptions->conversations["17"] = nullptr;  // known: the reply needs no subscription
  auto model = std::make_shared<NotificationsModel>(subscriptions);
  DesktopNotificationCentre centre;
  centre.delegate = model;

  UserNotification n;
  n.title = "Ada";
  n.informativeText = "<a href='x'>see</a> & more";
  n.hasReplyButton = true;
  n.convid = "17";
  n.msgid = 5;
  std::optional<uint32_t> id = centre.deliver(n);
  ASSERT_TRUE(id);
  const std::string sent = calls();
  EXPECT_NE(sent.find("&lt;a href='x'&gt;see&lt;/a&gt; &amp; more"), std::string::npos) << sent;
  EXPECT_NE(sent.find("'inline-reply'"), std::string::npos) << sent;
  EXPECT_NE(sent.find("'suppress-sound'"), std::string::npos) << "asked for no sound: " << sent;
  EXPECT_EQ(log.text().find("see</a>"), std::string::npos) << "no text of a message in the log";

  std::vector<std::string> switched;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::switchToChatRequest(), nullptr,
      [&](const ChatRequest &r) { switched.push_back(r.convid.value_or("?")); });
  daemonSignal("ActionInvoked", "us", "[dbus.UInt32(999), 'default']");
  daemonSignal("ActionInvoked", "us", "[dbus.UInt32(" + std::to_string(*id) + "), 'default']");
  ASSERT_TRUE(pump([&] { return !switched.empty(); }));
  EXPECT_EQ(switched, std::vector<std::string>{"17"});

  daemonSignal("NotificationReplied", "us", "[dbus.UInt32(" + std::to_string(*id) + "), 'on my way']");
  ASSERT_TRUE(pump([&] { return fake.recorded("r['json']['action']").size() >= 2; }));
  EXPECT_EQ(fake.recorded("[r['json']['action'], r['json'].get('read_index'), r['json'].get('message')]"),
            (std::vector<std::string>{R"(["im_set_properties", 5, null])", R"(["im_send_message", null, "on my way"])"}));
  EXPECT_NE(log.text().find("Notification reply sent to 17"), std::string::npos);
  EXPECT_EQ(log.text().find("on my way"), std::string::npos) << "no reply text in the log";

  EXPECT_EQ(DesktopNotificationCentre::bodyText(std::string(5000, 'x'), false).size(),
            DesktopNotificationCentre::maxBodyLength);
}

}  // namespace
