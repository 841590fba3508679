// A message the stand-in service pushes reaches the desktop: the real core
// raises its notifications sequence, the signed-in application's
// notifications view model fetches the new notifications and broadcasts the
// chat notification with the conversation's title and the message's text,
// and the desktop's notification centre sends it to python-dbusmock's
// notification daemon as Notify with the body escaped; the daemon's click
// opens the chat. The main window's part (fetch on the broadcast, deliver
// the chat notification) is played by the test in the main window's stead.
#include <gtest/gtest.h>

#include <QApplication>

#include "phone/hollin/desktop/app/desktopnotifications/DesktopNotificationCentre.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/notification_daemon.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_session_test.h"

namespace {

class NotificationsFromTheCore : public UiSessionOn<ImApiFixture> {
 protected:
  void SetUp() override {
    UiSessionOn<ImApiFixture>::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(NotificationDaemon::start(*session_, "body body-markup actions inline-reply"));
  }
  void TearDown() override {
    onCore.stop(core);
    if (core > 0) wait_exit(core);
    // Not the process fixture's sweep of every child: the desktop session's
    // server and manager are children too, and serve the next test.
    stop_core_and_service();
  }
  UiRootOnCore onCore;
};

TEST_F(NotificationsFromTheCore, APushedMessageBecomesADesktopNotificationThatOpensItsChat) {
  const std::string control = (root / "contacts_control.jsonl").string();
  ASSERT_NO_FATAL_FAILURE(
      start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json", {"--contacts-control", control}));
  EcapiHttpHandler::shared().setPort(port);
  UiLogCapture log;
  std::shared_ptr<MainViewModel> main = MainViewModel::create(onCore.root);
  onCore.start();
  ASSERT_TRUE(pump([&] { return main->applicationViewModel != nullptr; }));
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;

  DesktopNotificationCentre centre;
  centre.delegate = app->model->notificationsModel;
  std::vector<std::string> heard, opened;
  std::optional<uint32_t> shown;
  NotificationCenter &nc = NotificationCenter::defaultCenter();
  ObserverToken fetch = nc.addObserver(Broadcasts::couldRetrieveNotification(), nullptr, [&](const NotificationFetch &f) {
    app->notificationsViewModel->getNotifications(f.changeSeq);
  });
  ObserverToken deliver = nc.addObserver(Broadcasts::imNotification(), nullptr, [&](const ChatNotice &n) {
    UserNotification u;
    u.title = n.title;
    u.informativeText = n.message;
    u.convid = n.convid;
    u.msgid = n.msgid;
    u.hasReplyButton = true;
    heard.push_back(u.title + " | " + u.informativeText + " | " + *u.convid + " | " + std::to_string(*u.msgid));
    shown = centre.deliver(u);
  });
  ObserverToken open = nc.addObserver(Broadcasts::switchToChatRequest(), nullptr, [&](const ChatRequest &r) {
    opened.push_back(r.convid.value_or("?"));
  });

  // A group's message, with text a markup-reading service would take as tags.
  write_file(control,
             R"({"notification": {"type": 60, "unread_im": 1, "conversation": {"id": 9, "type": 2, "title": "Team",)"
             R"( "unread": 1, "flags": 0}, "members": [{"index": 1, "name": "Bob", "flags": 4}],)"
             R"( "message": {"index": 4, "origin": 1, "time": 1700000100, "type": 0,)"
             R"( "text": "See you <b>at</b> ten & more"}}})"
             "\n");
  ASSERT_TRUE(pump([&] { return centre.deliveredCount() == 1; })) << log.text().substr(0, 20000);
  EXPECT_EQ(heard, std::vector<std::string>{"Team | See you <b>at</b> ten & more | 9 | 4"});
  const std::string sent = NotificationDaemon::calls();
  EXPECT_NE(sent.find("'Team', 'See you &lt;b&gt;at&lt;/b&gt; ten &amp; more'"), std::string::npos) << sent;
  EXPECT_EQ(log.text().find("ten & more"), std::string::npos) << "no text of a message in the log";


  ASSERT_TRUE(shown);
  NotificationDaemon::send("ActionInvoked", "us", "[dbus.UInt32(" + std::to_string(*shown) + "), 'default']");
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"9"});
}

}  // namespace
