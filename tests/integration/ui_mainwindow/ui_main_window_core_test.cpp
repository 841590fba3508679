// The main window beside the real core, signed in against the stand-in
// service (stored sign-in, IM role), on the desktop session with
// python-dbusmock's notification daemon and screen saver on the private
// bus. The recording fake of the local API sits between the window and the
// core and passes everything on, so the tests read what the window sent
// and the core's answers both.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>

#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbMenus.h"
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbRules.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/integration/ui_mainwindow/main_window_harness.h"
#include "tests/support/notification_daemon.h"
#include "tests/support/screen_saver_mock.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_session_test.h"

namespace {

using Tab = ViewController::Tab;

class MainWindowOnCore : public UiSessionOn<ImApiFixture> {
 protected:
  void SetUp() override {
    UiSessionOn<ImApiFixture>::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(NotificationDaemon::start(*session_, "body body-markup actions inline-reply"));
    ASSERT_TRUE(ScreenSaverMock::start(*session_));
  }
  void TearDown() override {
    w.reset();
    onCore.stop(core);
    if (core > 0) wait_exit(core);
    api.reset();
    // The fixture's own end would also end the desktop session, which
    // started from this process and lives for the suite: the stand-in is
    // stopped here, by its pid, and the folders removed.
    if (s.pid > 0) {
      kill(s.pid, SIGTERM);
      wait_exit(s.pid);
    }
    if (!IsSkipped()) std::filesystem::remove_all(root);
  }
  // The core signed in, the fake in front of it, the root view model fed
  // through the fake, and the window shown. The core knows the service's
  // signalling version as a signed-in start learns it, which the stand-in
  // is told; the stand-in confirms the phone's own state as it holds it.
  void open() {
    contactsControl = (root / "contacts_control.jsonl").string();
    install("quorvane-c-service-0-15");
    ASSERT_NO_FATAL_FAILURE(start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json",
                                      {"--contacts-control", contactsControl, "--client-version", "0.15",
                                       "--answer-phone-state"},
                                      "quorvane-c-service-0-15"));
    api = std::make_unique<FakeLocalApi>("{}", port);
    ASSERT_NE(api->port(), 0);
    EcapiHttpHandler::shared().setPort(api->port());
    main = MainViewModel::create(onCore.root);
    onCore.start();
    ASSERT_TRUE(pump([&] { return main->applicationViewModel != nullptr; }));
    w = std::make_unique<MainWindowHarness>();
    MeetingsTabController::install(*w->view);
    w->view->setMainViewModel(main);
    ASSERT_TRUE(showExposed(w->window));
    // Pictures show the tab the window opens on, not the page before it.
    ASSERT_TRUE(pump([&] { return w->view->currentTab() == Tab::meetings; }));
  }
  void click(QWidget *button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  // Makes the main window the active one, or hands the focus to another.
  bool activate(QWidget &window) {
    window.raise();
    window.activateWindow();
    return pump([&] { return window.isActiveWindow(); });
  }

  UiRootOnCore onCore;
  std::string contactsControl;
  std::unique_ptr<FakeLocalApi> api;
  std::shared_ptr<MainViewModel> main;
  std::unique_ptr<MainWindowHarness> w;
};

// With nothing stored the window opens on meetings and stores it; a click
// stores the new tab in the core, which gives it back after the next
// sign-in. Badges follow their counts; the launcher's badge shows only
// above zero.
TEST_F(MainWindowOnCore, TheLastTabIsKeptInTheCoreAndBadgesFollowTheirCounts) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(pump([&] { return w->view->currentTab() == Tab::meetings; })) << log.text();
  EXPECT_NE(log.text().find("Unknown or no key in kv database, defaulting to meetings tab"), std::string::npos);
  // The meetings tab is the real one, on the signed-in conferences view model.
  auto *meetings = qobject_cast<MeetingsTabController *>(w->view->tabPage(Tab::meetings));
  ASSERT_NE(meetings, nullptr);
  EXPECT_TRUE(meetings->isVisible());
  EXPECT_EQ(meetings->viewModel.lock(), main->applicationViewModel->conferencesViewModel);
  EXPECT_EQ(meetings->editController->viewModel, main->applicationViewModel->conferencesViewModel.get());
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == 1; }));
  EXPECT_EQ(sentNumber(sentActions(*api, "settings_set")[0], "key"), 2);
  EXPECT_EQ(sentNumber(sentActions(*api, "settings_set")[0], "value"), 2);

  click(w->named<BoxButton>("callsButton"));
  EXPECT_EQ(w->view->currentTab(), Tab::calls);
  click(w->named<BoxButton>("callsButton"));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == 2; }));
  EXPECT_EQ(sentNumber(sentActions(*api, "settings_set")[1], "value"), 3);
  EXPECT_EQ(w->named<BoxButton>("callsButton")->fillColor().alpha(), 51);
  EXPECT_EQ(w->named<BoxButton>("meetingsButton")->fillColor().alpha(), 0);
  w->screenshot("MainWindowOnCore", "calls_tab");
  // Stores go one after another on one queue: once the next tab's has
  // come, a store of the same tab again would have come before it.
  click(w->named<BoxButton>("accountButton"));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == 3; }));
  EXPECT_NE(sentNumber(sentActions(*api, "settings_set")[2], "value"), 3) << "the same tab again stores nothing";

  // Signed out and in again: the core's stored tab comes back.
  click(w->named<BoxButton>("chatButton"));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == 4; }));
  broadcast(Broadcasts::signingOut());
  w->window.hide();
  ASSERT_TRUE(showExposed(w->window));
  ASSERT_TRUE(pump([&] { return log.text().find("Opening app with the chats tab") != std::string::npos; }))
      << log.text();
  EXPECT_EQ(w->view->currentTab(), Tab::chats);
  w->window.hide();
  ASSERT_TRUE(showExposed(w->window));
  // A restore reads on the queue the stores go by: once a later store has
  // come, a restore's read would have come before it.
  const size_t stores = sentActions(*api, "settings_set").size();
  click(w->named<BoxButton>("meetingsButton"));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == stores + 1; }));
  EXPECT_EQ(sentNumber(sentActions(*api, "settings_set").back(), "value"), 2);
  EXPECT_EQ(sentActions(*api, "settings_get").size(), 2u) << "shown again without a sign-in: nothing restored";

  BadgeMonitor monitor;
  ASSERT_TRUE(monitor.listening()) << monitor.process.output;
  struct Row {
    const TypedNotificationName<BadgeCount> &name;
    QWidget *box;
    QLabel *count;
    int64_t value;
  } rows[] = {
      {Broadcasts::updateSidebarBadgeFavourites(), w->named<QWidget>("favouritesButtonBadge"),
       w->named<QLabel>("favouritesButtonCount"), 150},
      {Broadcasts::updateSidebarBadgeMeetings(), w->named<QWidget>("meetingsButtonBadge"),
       w->named<QLabel>("meetingsButtonCount"), 2},
      {Broadcasts::updateSidebarBadgeCalls(), w->named<QWidget>("callsButtonBadge"), w->named<QLabel>("callsButtonCount"), 0},
  };
  for (const Row &row : rows) {
    broadcast(row.name, {row.value});
    EXPECT_EQ(row.box->isVisible(), row.value > 0) << row.name.name().text();
    EXPECT_EQ(row.count->text(), QString::number(row.value)) << row.name.name().text();
    // Shown whole, and round at the count's height, not the button's.
    if (row.value == 0) continue;
    EXPECT_TRUE(pump([&] {
      return row.count->width() >= row.count->sizeHint().width() && row.box->height() <= row.box->sizeHint().height();
    })) << row.name.name().text() << ": " << row.count->width() << " of " << row.count->sizeHint().width();
  }

  // Current meetings are no unread count, and stay while they can be
  // joined: their badge has the join buttons' green, not the alert red.
  EXPECT_EQ(w->named<QWidget>("meetingsButtonBadge")->property("fillColor").value<QColor>(),
            Colours::meetingNowGreen());
  for (const char *unread : {"favouritesButtonBadge", "callsButtonBadge", "chatButtonBadge"})
    EXPECT_EQ(w->named<QWidget>(unread)->property("fillColor").value<QColor>(), Colours::badgeRed()) << unread;

  main->applicationViewModel->chatListViewModel->lastKnownTotalUnread = 5;
  broadcast(Broadcasts::updateSidebarBadgeChats(), {5});
  EXPECT_TRUE(w->named<QWidget>("chatButtonBadge")->isVisible());
  EXPECT_TRUE(monitor.saw("int64 5")) << monitor.process.output;
  EXPECT_NE(monitor.process.output.find("application://quorvane.desktop"), std::string::npos);
  w->screenshot("MainWindowOnCore", "badges");
  main->applicationViewModel->chatListViewModel->lastKnownTotalUnread = 0;
  broadcast(Broadcasts::updateSidebarBadgeChats(), {0});
  EXPECT_FALSE(w->named<QWidget>("chatButtonBadge")->isVisible());
  EXPECT_TRUE(monitor.saw_after("int64 0", "boolean false")) << monitor.process.output;
}

// The menu's thirty minutes and the until sheet reach the core as
// "dnd_timed" with whole seconds; the service confirms each and the banner
// shows the end the core then holds. Ending it (from a menu opened low on
// the screen, which stays on it) sends "dnd_off", and the banner goes once
// the service has turned it off.
TEST_F(MainWindowOnCore, DoNotDisturbFromTheMenuReachesTheCore) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(open());
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;
  auto bannerUntil = [&](int64_t end) {
    return w->named<QFrame>("statusIndicator")->isVisible() && w->named<QLabel>("statusText")->text() == l10n::doNotDisturbUntil(uint64_t(end), DateHelper::now());
  };
  ASSERT_TRUE(pump([&] { return main->provisioningViewModel->isConnected && app->dnd() && app->dnd()->supported; }))
      << log.text().substr(0, 20000);
  EXPECT_FALSE(w->named<QFrame>("statusIndicator")->isVisible());
  w->view->showDoNotDisturbMenu();
  auto *menu = w->view->dndMenu.data();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(pump([&] { return menu->isVisible(); }));
  EXPECT_EQ(menu->endNowContainer->isVisible(), app->dnd() && app->dnd()->enabled);
  w->screenshot("MainWindowOnCore", "dnd_menu");
  const int64_t before = QDateTime::currentSecsSinceEpoch();
  click(menu->duration30mBtn);
  const int64_t after = QDateTime::currentSecsSinceEpoch();
  ASSERT_TRUE(pump([&] { return sentActions(*api, "dnd_timed").size() == 1; }));
  const long long end = sentNumber(sentActions(*api, "dnd_timed")[0], "end");
  EXPECT_GE(end, before + 1800);
  EXPECT_LE(end, after + 1800);
  ASSERT_TRUE(pump([&] { return w->view->dndMenu.data() == nullptr; }))
      << "the menu closes after sending";
  ASSERT_TRUE(pump([&] { return bannerUntil(end); })) << log.text().substr(0, 20000);
  EXPECT_TRUE(w->named<QLabel>("dndButtonIcon")->isVisible());
  w->screenshot("MainWindowOnCore", "dnd_banner_from_menu");

  // The until sheet: a past time snaps to a minute from now; confirming
  // sends that minute.
  w->view->showDoNotDisturbMenu();
  menu = w->view->dndMenu.data();
  ASSERT_NE(menu, nullptr);
  menu->untilPressed();
  QPointer<DoNotDisturbUntilController> sheet = menu->untilSheet;
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(pump([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->datePicker->maximumDate(), QDate::currentDate().addDays(30));
  EXPECT_EQ(sheet->datePicker->minimumDate(), QDate::currentDate());
  const QDateTime now = QDateTime::currentDateTime();
  sheet->timePicker->setTime(now.addSecs(-3600).time());
  if (now.addSecs(-3600).date() == now.date()) {
    const QTime snapped = sheet->timePicker->time();
    EXPECT_GE(QDateTime(now.date(), snapped).toSecsSinceEpoch(), now.toSecsSinceEpoch());
  }
  w->screenshot("MainWindowOnCore", "dnd_until");
  const std::optional<QDateTime> chosen = DoNotDisturbRules::combine(sheet->datePicker->date(), sheet->timePicker->time());
  ASSERT_TRUE(chosen);
  click(sheet->confirmBtn);
  ASSERT_TRUE(pump([&] { return sentActions(*api, "dnd_timed").size() == 2; }));
  EXPECT_EQ(sentNumber(sentActions(*api, "dnd_timed")[1], "end"), chosen->toSecsSinceEpoch());
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  ASSERT_TRUE(pump([&] { return bannerUntil(chosen->toSecsSinceEpoch()); })) << log.text().substr(0, 20000);

  // With the window low on the screen the menu, now with its end-now row,
  // moves up rather than reach past the screen's edge.
  const QRect area = w->window.screen()->availableGeometry();
  w->window.move(w->window.x(), area.bottom() + 1 - w->window.frameGeometry().height());
  ASSERT_TRUE(pump([&] { return w->window.frameGeometry().bottom() >= area.bottom() - 2; }));
  menu = nullptr;
  w->view->showDoNotDisturbMenu();
  menu = w->view->dndMenu.data();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(pump([&] { return menu->isVisible() && menu->endNowContainer->isVisible(); }));
  ASSERT_GT(w->named<BoxButton>("dndButton")->mapToGlobal(QPoint(0, 0)).y() + menu->height(), area.bottom())
      << "the button sits too high to try it";
  EXPECT_TRUE(area.contains(menu->frameGeometry()));
  w->screenshot("MainWindowOnCore", "dnd_menu_low");
  menu->endNowPressed();
  ASSERT_TRUE(pump([&] { return sentActions(*api, "dnd_off").size() == 1; }));
  ASSERT_TRUE(pump([&] { return !w->named<QFrame>("statusIndicator")->isVisible() && app->dnd() && !app->dnd()->enabled; }))
      << log.text().substr(0, 20000);
  EXPECT_FALSE(w->named<QLabel>("dndButtonIcon")->isVisible());
  // The core took each command (a refused one answers 400) and sent it on
  // to the service.
  size_t answers = 0;
  for (const std::string &answer : api->answered("[r['json'].get('action'), r['status'], r['answer']] if "
                                                 "isinstance(r['json'], dict) and "
                                                 "r['json'].get('action', '').startswith('dnd') else None"))
    if (answer != "null") {
      answers++;
      EXPECT_EQ(answer.find(", 400, "), std::string::npos) << answer;
    }
  EXPECT_EQ(answers, 3u);
}

// The banner follows the account's do-not-disturb as the view model
// reports it: an end shows the until text, no end hides it.
TEST_F(MainWindowOnCore, TheBannerAndButtonFollowDoNotDisturb) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;
  ASSERT_TRUE(pump([&] { return main->provisioningViewModel->isConnected; }));
  const uint64_t end = uint64_t(QDateTime::currentSecsSinceEpoch()) + 1800;
  struct Row {
    std::optional<State::Account::DND> dnd;
    bool button, icon, banner;
  } rows[] = {
      {State::Account::DND{true, false, std::nullopt}, true, false, false},
      {State::Account::DND{true, true, end}, true, true, true},
      {State::Account::DND{true, true, std::nullopt}, true, true, false},
      {State::Account::DND{false, false, std::nullopt}, false, false, false},
  };
  for (const Row &row : rows) {
    app->setDnd(row.dnd);
    w->view->updateDND();
    EXPECT_EQ(w->named<BoxButton>("dndButton")->isVisible(), row.button);
    EXPECT_EQ(w->named<QLabel>("dndButtonIcon")->isVisible(), row.icon);
    EXPECT_EQ(w->named<QFrame>("statusIndicator")->isVisible(), row.banner);
    if (row.banner) {
      EXPECT_EQ(w->named<QLabel>("statusText")->text(), l10n::doNotDisturbUntil(end, DateHelper::now()));
      w->screenshot("MainWindowOnCore", "dnd_banner");
    }
  }
}

// A message the stand-in pushes while the user looks elsewhere becomes a
// desktop notification with its markup escaped; a click opens its chat.
// While the window is active nothing is shown; while the screen saver runs
// the body is hidden.
TEST_F(MainWindowOnCore, NotificationsReachTheDesktopOnlyWhileTheUserIsNotLooking) {
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::string> opened;
  ObserverToken open = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::switchToChatRequest(), nullptr,
      [&](const ChatRequest &r) { opened.push_back(r.convid.value_or("?")); });
  int index = 4;
  auto push = [&](const std::string &text) {
    std::string old = std::filesystem::exists(contactsControl) ? read_file(contactsControl) : "";
    write_file(contactsControl,
               old + R"({"notification": {"type": 60, "unread_im": 1, "conversation": {"id": 9, "type": 2, "title": "Team",)"
                     R"( "unread": 1, "flags": 0}, "members": [{"index": 1, "name": "Bob", "flags": 4}],)"
                     R"( "message": {"index": )" + std::to_string(index++) + R"(, "origin": 1, "time": 1700000100, "type": 0,)"
                     R"( "text": ")" + text + R"("}}})" "\n");
  };
  auto notifies = [] {
    std::string calls = NotificationDaemon::calls();
    size_t n = 0;
    for (size_t at = calls.find("'Team'"); at != std::string::npos; at = calls.find("'Team'", at + 1)) n++;
    return n;
  };

  // Another window has the focus.
  QWidget other;
  other.setWindowTitle("elsewhere");
  other.resize(200, 100);
  ASSERT_TRUE(showExposed(other));
  ASSERT_TRUE(activate(other));
  push("See you <b>at</b> ten & more");
  ASSERT_TRUE(pump([&] { return notifies() == 1; })) << NotificationDaemon::calls() << log.text().substr(0, 20000);
  const std::string sent = NotificationDaemon::calls();
  EXPECT_NE(sent.find("'Team', 'See you &lt;b&gt;at&lt;/b&gt; ten &amp; more'"), std::string::npos) << sent;
  EXPECT_NE(sent.find("'inline-reply'"), std::string::npos) << "a text message offers a reply: " << sent;
  // The server plays the desktop's message sound: no audio of our own.
  EXPECT_NE(sent.find("dbus.String('sound-name'): dbus.String('message-new-instant'"), std::string::npos) << sent;
  NotificationDaemon::send("ActionInvoked", "us", "[dbus.UInt32(1), 'default']");
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"9"});

  // A call's window shows, the user looking elsewhere: the call is not
  // interrupted by the desktop.
  auto retrievals = [&] {
    size_t n = 0;
    const std::string text = log.text();
    for (size_t at = text.find("Broadcasting couldRetrieveNotification"); at != std::string::npos;
         at = text.find("Broadcasting couldRetrieveNotification", at + 1))
      n++;
    return n;
  };
  {
    QWidget call;
    call.setObjectName(callWindowObjectName);
    call.resize(300, 200);
    ASSERT_TRUE(showExposed(call));
    ASSERT_TRUE(activate(other));
    const size_t before = retrievals();
    push("Said during the call");
    // Whether it goes to the desktop is decided as it is retrieved; the
    // last step below shows that it never went.
    ASSERT_TRUE(pump([&] { return retrievals() > before; }));
  }

  // The user is looking: no desktop notification.
  ASSERT_TRUE(activate(w->window));
  const size_t looking = retrievals();
  push("Seen in the window");
  ASSERT_TRUE(pump([&] { return retrievals() > looking; }));

  // The screen saver starts: the window still has the focus, yet the
  // notification goes out, without its text.
  ScreenSaverMock::setActive(true);
  ASSERT_TRUE(pump([&] { return w->view->isLockedOrScreenSaving; }));
  push("Private words");
  // The core hands the notifications over in order: once this one reached
  // the desktop, those pushed during the call and while the user looked
  // had their turn and must not have.
  const std::string hidden = l10n::localized("macOS_notifications_hidden").toStdString();
  ASSERT_TRUE(pump([&] { return NotificationDaemon::calls().find(hidden) != std::string::npos; }))
      << NotificationDaemon::calls();
  EXPECT_EQ(notifies(), 2u) << NotificationDaemon::calls();
  size_t posts = 0;
  const std::string text = log.text();
  for (size_t at = text.find("Posting notification for"); at != std::string::npos;
       at = text.find("Posting notification for", at + 1))
    posts++;
  EXPECT_EQ(posts, 2u) << "only the first and the last went towards the desktop";
  const std::string locked = NotificationDaemon::calls();
  EXPECT_EQ(locked.find("Said during the call"), std::string::npos) << locked;
  EXPECT_EQ(locked.find("Seen in the window"), std::string::npos) << locked;
  EXPECT_EQ(locked.find("Private words"), std::string::npos) << locked;
  ScreenSaverMock::setActive(false);
  ASSERT_TRUE(pump([&] { return !w->view->isLockedOrScreenSaving; }));
}

}  // namespace
