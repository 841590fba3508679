// The main window and the application's services on a real X server,
// driven with QTest, against the recording fake of the core's local API:
// the welcome splashes and what they send, the status banner, the dial URL
// attempts while the core refuses, and help and feedback through the
// desktop's URL opener (a recording handler).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/mainwindow/SplashScreens.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/shell/AppServices.h"
#include "tests/integration/ui_mainwindow/main_window_harness.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_quiet_application.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/url_recorder.h"

namespace {

class MainWindowSession : public UiSessionTest {
 protected:
  void useFake(const std::string &script) {
    api = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(api->port(), 0);
    EcapiHttpHandler::shared().setPort(api->port());
  }
  std::unique_ptr<FakeLocalApi> api;
};

const char *answered = R"({"actions": {"pasta_next_page": [{"body": "{}"}], "settings_get": [{"body": "1"}],
                          "settings_set": [{"body": "{}"}]}})";

// The stored tab is read off the main thread: a tab the user chose while
// the core was still answering is kept, not taken back to the stored one.
TEST_F(MainWindowSession, ATabChosenBeforeTheStoredOneArrivesIsKept) {
  ASSERT_NO_FATAL_FAILURE(useFake(R"({"actions": {"settings_get": [{"body": "1", "delay": 1}],
                                                  "settings_set": [{"body": "{}"}]}})"));
  MainWindowHarness w;
  ASSERT_TRUE(showExposed(w.window));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_get").size() == 1; }));
  QTest::mouseClick(w.named<BoxButton>("callsButton"), Qt::LeftButton);
  EXPECT_EQ(w.view->currentTab(), ViewController::Tab::calls);
  // The store goes by the queue the read went by: once it came, the read's
  // answer was handed to the main queue before it.
  ASSERT_TRUE(pump([&] { return sentActions(*api, "settings_set").size() == 1; }));
  ASSERT_TRUE(ui_main_queue_ran());
  EXPECT_EQ(w.view->currentTab(), ViewController::Tab::calls);
}

// The returning user's splash closes itself after three seconds and sends
// the next page once; a new user's waits for the click, sends its own page
// and goes only when the core reports the sign-in done.
TEST_F(MainWindowSession, WelcomeSplashesCloseByTheirOwnRule) {
  ASSERT_NO_FATAL_FAILURE(useFake(answered));
  UiLogCapture log;
  {
    // A new user's splash, shown before the returning user's: had it a
    // timer of the same three seconds, it would have fired first. Heard
    // before the splashes' own observers, the returning user's success
    // finds it still up.
    MainWindowHarness waiting;
    std::optional<bool> upAtFirstSuccess;
    ObserverToken heard = NotificationCenter::defaultCenter().addObserver(
        Broadcasts::signinSuccess(), nullptr, [&](const Notification &) {
          if (!upAtFirstSuccess) upAtFirstSuccess = !waiting.view->splashScreen.isNull();
        });
    waiting.view->setSplashScreen(StartupSplashScreen::newUser);
    ASSERT_TRUE(showExposed(waiting.window));
    ASSERT_TRUE(waiting.view->splashScreen);
    MainWindowHarness w;
    // The signed-in user, as the window's application view model holds them.
    w.view->applicationViewModel = ui_quiet_application_view_model();
    w.view->applicationViewModel->displayName = "Ada Lovelace";
    w.view->applicationViewModel->avatar = Avatar::create(0, 0xcc6633, std::string("AL"), std::nullopt);
    w.view->setSplashScreen(StartupSplashScreen::returningUser);
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(showExposed(w.window));
    ASSERT_TRUE(w.view->splashScreen);
    EXPECT_EQ(w.view->splashScreen->objectName(), "SplashExistingUserViewController");
    auto *welcome = dynamic_cast<SplashExistingUserViewController *>(w.view->splashScreen.data());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->username->text(), "Ada Lovelace");
    EXPECT_EQ(welcome->welcomeText->text(), "Welcome back");
    EXPECT_EQ(welcome->avatar->avatar(), w.view->applicationViewModel->avatar);
    w.screenshot("MainWindowSession", "returning_user");
    // An account that comes while the splash is up is shown at once.
    w.view->applicationViewModel->displayName = "Ada King";
    broadcastFrom(w.view->applicationViewModel.get(), Broadcasts::accountChanged());
    EXPECT_EQ(welcome->username->text(), "Ada King");
    ASSERT_TRUE(pump([&] { return w.view->splashScreen.isNull(); }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
    // A timer of seconds is coarse in Qt: it may fire up to 5 % early.
    EXPECT_GE(seconds, 2.85);
    EXPECT_LT(seconds, 4.5);
    EXPECT_EQ(upAtFirstSuccess, std::optional<bool>(true)) << "a new user's splash waits for the click";
    ASSERT_TRUE(pump([&] { return sentActions(*api, "pasta_next_page").size() == 1; }));
    EXPECT_EQ(sentNumber(sentActions(*api, "pasta_next_page")[0], "old_page"), 8);
    EXPECT_NE(log.text().find("Closing welcome splash..."), std::string::npos);
  }
  {
    MainWindowHarness w;
    w.view->setSplashScreen(StartupSplashScreen::newUser);
    ASSERT_TRUE(showExposed(w.window));
    ASSERT_TRUE(w.view->splashScreen);
    auto *dismiss = w.view->splashScreen->findChild<QPushButton *>("dismissButton");
    ASSERT_NE(dismiss, nullptr);
    QTest::mouseClick(dismiss, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return sentActions(*api, "pasta_next_page").size() == 2; }));
    EXPECT_EQ(sentNumber(sentActions(*api, "pasta_next_page")[1], "old_page"), 10);
    EXPECT_TRUE(w.view->splashScreen) << "it stays until the core reports the sign-in done";
    broadcast(Broadcasts::signinSuccess());
    EXPECT_TRUE(w.view->splashScreen.isNull());
    // Heard once: a later report changes nothing.
    broadcast(Broadcasts::signinSuccess());
  }
}

// A sign-out within the returning user's three seconds ends the splash:
// nothing more is sent and no sign-in success is announced. A second
// returning user's splash, shown after the sign-out, proves the first's
// three seconds are over when it closes: its timer is the later one.
TEST_F(MainWindowSession, ASignOutDuringTheWelcomeSendsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(useFake(answered));
  int successes = 0;
  ObserverToken heard = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::signinSuccess(), nullptr, [&](const Notification &) { successes++; });
  MainWindowHarness w;
  w.view->setSplashScreen(StartupSplashScreen::returningUser);
  ASSERT_TRUE(showExposed(w.window));
  ASSERT_TRUE(w.view->splashScreen);
  broadcast(Broadcasts::signingOut());
  EXPECT_TRUE(w.view->splashScreen.isNull());
  MainWindowHarness later;
  later.view->setSplashScreen(StartupSplashScreen::returningUser);
  ASSERT_TRUE(showExposed(later.window));
  ASSERT_TRUE(pump([&] { return later.view->splashScreen.isNull(); }));
  ASSERT_TRUE(pump([&] { return sentActions(*api, "pasta_next_page").size() == 1; }));
  EXPECT_EQ(successes, 1) << "only the later splash announced a sign-in";
  EXPECT_TRUE(w.view->justSignedIn);
}

// The banner without a connection: the waiting text with its spinner.
TEST_F(MainWindowSession, TheBannerWaitsForTheNetworkBeforeAnySignIn) {
  ASSERT_NO_FATAL_FAILURE(useFake(answered));
  auto model = std::make_shared<MainModel>();
  std::shared_ptr<MainViewModel> main = MainViewModel::create(model);
  MainWindowHarness w;
  w.view->setMainViewModel(main);
  ASSERT_TRUE(showExposed(w.window));
  broadcast(Broadcasts::connectivityChanged());
  EXPECT_TRUE(w.named<QFrame>("statusIndicator")->isVisible());
  EXPECT_TRUE(w.named<QProgressBar>("networkIndicatorSpinner")->isVisible());
  EXPECT_EQ(w.named<QLabel>("statusText")->text(), l10n::localized("main_waiting_for_network"));
  EXPECT_FALSE(w.named<BoxButton>("dndButton")->isVisible()) << "no account reported yet";
  // The picture waits for the tab restored from the settings.
  ASSERT_TRUE(pump([&] { return w.view->currentTab() == ViewController::Tab::chats; }));
  w.screenshot("MainWindowSession", "waiting_for_network");
}

// An upgrade the core reports shows the indicator and its popover, once;
// a report while the window is hidden changes nothing.
TEST_F(MainWindowSession, AnAvailableUpgradeShowsTheIndicatorOnlyWhileTheWindowIsUp) {
  ASSERT_NO_FATAL_FAILURE(useFake(answered));
  auto model = std::make_shared<MainModel>();
  std::shared_ptr<MainViewModel> main = MainViewModel::create(model);
  MainWindowHarness w;
  w.view->setMainViewModel(main);
  main->provisioningViewModel->model->upgrade = 1;
  broadcast(Broadcasts::upgradeStatusChanged());
  EXPECT_FALSE(w.named<BoxButton>("updateStatusButton")->isVisible()) << "the window is not up";
  ASSERT_TRUE(showExposed(w.window));
  broadcast(Broadcasts::upgradeStatusChanged());
  EXPECT_TRUE(w.named<BoxButton>("updateStatusButton")->isVisible());
  ASSERT_TRUE(pump([&] { return w.named<QWidget>("upgradeStatusPopover")->isVisible(); }));
  w.screenshot("MainWindowSession", "upgrade_available");
  const QPoint at = w.named<QWidget>("upgradeStatusPopover")->pos();
  w.view->showUpgradePopover();
  EXPECT_EQ(w.named<QWidget>("upgradeStatusPopover")->pos(), at) << "an open popover is not opened again";
  w.named<QWidget>("upgradeStatusPopover")->hide();
  main->provisioningViewModel->model->upgrade = 0;
  broadcast(Broadcasts::upgradeStatusChanged());
  EXPECT_FALSE(w.named<BoxButton>("updateStatusButton")->isVisible());
}

// A dial URL the core refuses: tried 1, 3, 5, 7 and 9 seconds after the
// event, then dropped. The log names only the scheme and host.
TEST_F(MainWindowSession, ADialUrlIsTriedFiveTimesTwoSecondsApartWhileTheCoreRefuses) {
  ASSERT_NO_FATAL_FAILURE(useFake(R"({"actions": {"dial_uri": [{"status": 400,
      "body": "{\"error_code\": 1, \"error_message\": \"not now\"}"}]}})"));
  UiLogCapture log;
  const std::string url = "quorvane://meet.example/j/123?pwd=secret";
  const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Counted in the record's text: reading it through Python on every turn
  // would hold up the main thread that schedules the attempts.
  auto attempts = [&] {
    std::ifstream f(api->record());
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find("dial_uri"); at != std::string::npos; at = text.find("dial_uri", at + 1)) n++;
    return n;
  };
  AppServices::handleGetURLEvent(url);
  // A later link's one attempt, due half a second after a sixth of the
  // first's would be: once it has reached the core, a sixth would have.
  const std::string later = "quorvane://meet.example/j/456";
  AppServices::handleGetURLEvent(later, {.firstMs = 11500, .retryMs = 2000, .attempts = 1});
  ASSERT_TRUE(pump([&] { return attempts() == 6; }));
  const std::string ofFirst = "isinstance(r['json'], dict) and r['json'].get('action') == 'dial_uri' and "
                              "r['json'].get('uri') == '" + url + "'";
  std::vector<std::string> dialled;
  for (const std::string &u : api->recorded("r['json'].get('uri') if isinstance(r['json'], dict) and "
                                            "r['json'].get('action') == 'dial_uri' else None"))
    if (u != "null") dialled.push_back(u);
  ASSERT_EQ(dialled.size(), 6u);
  EXPECT_EQ(dialled.back(), "\"" + later + "\"") << "no sixth attempt";
  std::vector<std::string> times = api->recorded("r['time'] if " + ofFirst + " else None");
  std::vector<double> at;
  for (const std::string &t : times)
    if (t != "null") at.push_back(std::stod(t) - start);
  ASSERT_EQ(at.size(), 5u);
  for (size_t i = 0; i < at.size(); i++) {
    EXPECT_GE(at[i], 1.0 + 2.0 * double(i) - 0.05) << i;
    // Late only by the time a refusal takes on a loaded machine.
    EXPECT_LT(at[i], 1.0 + 2.0 * double(i) + 3.0) << i;
  }
  EXPECT_NE(sentActions(*api, "dial_uri")[0].find("\"uri\": \"" + url + "\""), std::string::npos);
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  AppServices::handleGetURLEvent(std::nullopt);
  EXPECT_NE(log.text().find("Got URL event, but could not parse URL"), std::string::npos);
}

// Help opens the built-in https page; the feedback mail is composed with
// the upload id of the core's answer, its subject percent-encoded.
TEST_F(MainWindowSession, HelpAndFeedbackReachTheDesktopOpener) {
  ASSERT_NO_FATAL_FAILURE(useFake(R"({"actions": {"send_feedback": [{"body": "{\"ocr_id\": \"upl-42\"}"}],
      "version": [{"body": "{\"version\": \"1.2.3\", \"revision\": 7}"}]}})"));
  UrlRecorder recorder({"https", "http", "mailto"});
  EXPECT_TRUE(AppServices::helpAddress().startsWith("https://"));
  EXPECT_TRUE(AppServices::helpAddress().endsWith("/app-help-mac/"));
  const UrlOpener desktop;
  AppServices::showHelp(desktop);
  ASSERT_TRUE(recorder.wait_for(1)) << "the help page was not opened";
  EXPECT_EQ(recorder.urls()[0], AppServices::helpAddress().toStdString());
  AppServices::sendFeedback(desktop, [] { return std::string("sip:alice@example.com"); });
  ASSERT_TRUE(pump([&] { return recorder.urls().size() >= 2; }));
  const std::string mail = recorder.urls()[1];
  EXPECT_EQ(mail.rfind("mailto:", 0), 0u) << mail;
  EXPECT_NE(mail.find("upl-42"), std::string::npos) << mail;
  EXPECT_NE(mail.find("sip%3Aalice%40example.com"), std::string::npos) << mail;
  EXPECT_EQ(mail.find(' '), std::string::npos) << "the subject is encoded: " << mail;
}

TEST(FeedbackMail, SubjectAndBodyArePercentEncoded) {
  QString url = AppServices::feedbackMailUrl({"Linux", "1.0", "a&b@example.com", "10:00 1/2/27", "id 7?"});
  EXPECT_TRUE(url.startsWith("mailto:")) << url.toStdString();
  const QString query = url.mid(url.indexOf('?') + 1);
  EXPECT_FALSE(query.contains(' '));
  EXPECT_EQ(query.count('&'), 1) << "only the separator of subject and body: " << query.toStdString();
  EXPECT_TRUE(query.contains("a%26b%40example.com")) << query.toStdString();
  EXPECT_TRUE(query.contains("id%207%3F")) << query.toStdString();
}

}  // namespace
