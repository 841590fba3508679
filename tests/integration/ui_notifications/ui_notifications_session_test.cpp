// The notifications model with the desktop's notification centre over
// python-dbusmock's notification daemon: a chat notification goes out as
// Notify with its body escaped for a markup-reading service and an inline
// reply offered; the daemon's ActionInvoked opens the chat; its
// NotificationReplied marks the conversation read and then sends the reply
// to the core; a signal for an id the centre never gave is ignored.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnectionInterface>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/notifications/DesktopNotificationCentre.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsModel.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"

namespace {

class NotificationsOnTheDesktop : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    session_->start_mock({"--template", "notification_daemon", "--parameters",
                          R"({"capabilities": "body body-markup actions inline-reply"})"});
    ASSERT_TRUE(pump([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
    }));
  }
  // The daemon's own record of the calls made to it, as Python prints it.
  std::string calls() {
    return python_output(
        "import dbus; m = dbus.SessionBus().get_object('org.freedesktop.Notifications', "
        "'/org/freedesktop/Notifications'); print([[str(a) for a in c[2]] for c in "
        "m.GetCalls(dbus_interface='org.freedesktop.DBus.Mock') if c[1] == 'Notify'])",
        {}, "/usr/bin/python3");
  }
  void daemonSignal(const std::string &signal, const std::string &signature, const std::string &args) {
    python_output("import dbus; m = dbus.SessionBus().get_object('org.freedesktop.Notifications', "
                  "'/org/freedesktop/Notifications'); m.EmitSignal('org.freedesktop.Notifications', '" +
                      signal + "', '" + signature + "', " + args + ", dbus_interface='org.freedesktop.DBus.Mock')",
                  {}, "/usr/bin/python3");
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
  EXPECT_EQ(log.text().find("see</a>"), std::string::npos) << "no text of a message in the log";

  std::vector<std::string> switched;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::switchToChatRequest(), nullptr,
      [&](const Notification &x) { switched.push_back(std::any_cast<std::string>(*x.value("convid"))); });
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
