// A new user's whole sign-in as the application runs it: the application's
// window switcher over the real core, whose sign-in runs against the
// stand-in's configuration server (HTTPS on 127.0.0.1:443) and whose
// connection steps then reach the stand-in service through the tunnel
// server, all in a private network namespace of the test's own. QTest
// types and clicks from the e-mail page to the main window; a screenshot
// of every window and page is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/mainwindow/SplashScreens.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "tests/integration/ui_signin/signin_window_harness.h"
#include "tests/support/service_behind_tunnel.h"
#include "tests/support/sign_up_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/wait.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

// The sign-in broadcasts the windows follow, as "name" or "name page=N" /
// "name error=N", a repeat of the one before left out.
class SignInBroadcasts {
 public:
  SignInBroadcasts() {
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    for (const TypedNotificationName<ProvisioningPage> *n : {&Broadcasts::pastaPage(), &Broadcasts::pastaSplash()})
      tokens_.push_back(centre.addObserver(
          *n, nullptr, [this, n](const ProvisioningPage &p) { add(n->name().text() + " page=" + std::to_string(p.page)); }));
    tokens_.push_back(centre.addObserver(Broadcasts::pastaError(), nullptr, [this](const ProvisioningError &e) {
      add("pastaError error=" + std::to_string(e.error));
    }));
    for (const NotificationName *n : {&Broadcasts::signinSuccess(), &Broadcasts::startupDownloadingFirmware()})
      tokens_.push_back(centre.addObserver(*n, nullptr, [this](const Notification &x) { add(x.name.text()); }));
  }
  std::vector<std::string> seen;

 private:
  void add(const std::string &text) {
    if (seen.empty() || seen.back() != text) seen.push_back(text);
  }
  std::vector<ObserverToken> tokens_;
};

class SignInEndToEnd : public ServiceBehindTunnel<SignUpFixture> {
 protected:
  void TearDown() override {
    UiChatPageApp::stop();
    ServiceBehindTunnel<SignUpFixture>::TearDown();
  }

  // The service behind the tunnel, the configuration server with its
  // scenario (its certificate from the service's CA, as every one the core
  // checks), and the options of a core with no stored sign-in; none after
  // a failure.
  std::vector<std::string> prepare_core(const std::string &scenario) {
    install("quorvane-c");
    // A new user's contact lists and conversations: the service answers
    // them, empty.
    std::filesystem::create_directories(root);
    const std::filesystem::path nobody = root / "no_contacts.json";
    std::ofstream(nobody) << R"({"directory": [], "personal": [], "recent": [], "favourites": [], "conversations": []})";
    if (start_service_behind_tunnel("qzse0", {"--contacts", nobody.string()}).empty()) {
      ADD_FAILURE() << why;
      return {};
    }
    server = std::make_unique<config_server>(QZ_SOURCE_DIR, (service / "ca.pem").string(),
                                             (service / "ca.key").string(), std::vector<std::string>{});
    if (server->port != 443) {
      ADD_FAILURE() << server->process->output;
      return {};
    }
    server->scenario(scenario);
    std::vector<std::string> args = core_options_through_tunnel(&api_port);
    return api_port == 0 ? std::vector<std::string>{} : args;
  }

  static bool pump(const std::function<bool()> &done, int seconds = 60) {
    return pumpUntil(done, std::chrono::seconds(seconds));
  }
  // The window as the display shows it, once what just opened has painted.
  static void screenshot(QWidget *window, const std::string &name) {
    ui_save_window_picture(*window, UiSession::screens("signin_end_to_end") / (name + ".png"));
  }
};

TEST_F(SignInEndToEnd, ANewUserSignsInFromTheEmailPageToTheMainWindow) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  UiChatPageApp::start();
  ASSERT_EQ(UiChatPageApp::unavailable(), "");
  const std::string stbc = R"({"addrs": [{"ipv4": ")" + std::string(BEHIND_TUNNEL) +
                           R"("}], "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6})";
  std::vector<std::string> core_options = prepare_core(R"({
    "signup": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": )" + sign_up_token(110) + R"(, "suid": "S-NEW-11", "org_name": null}}],
    "check_activation_code": [{"status": 400, "body": {"error_code": "activation_code_incorrect"}},
                              {"status": 200, "body": {"request_phone_number": "optional"}}],
    "new_org": [{"status": 200, "body": )" + stbc + R"(}],
    "settings": [{"status": 200, "body": )" + stbc + R"(}]})");
  ASSERT_FALSE(core_options.empty());
  UiLogCapture log;
  SignInBroadcasts heard;
  EcapiHttpHandler::shared().setPort(api_port);
  temp_dir folder{"signin_e2e_"};
  pid_t core = -1;
  {
    AppDelegate app(folder.path + "/ui_settings.ini");
    // The switchboard that sign-in makes asks for its windows at once.
    ApplicationSeams seams;
    seams.switchboard.windows = callScreens();
    app.launch(std::move(seams));
    // The start-up window waits for the core, started only once it shows.
    ASSERT_TRUE(pump([&] { return app.preMainWindow->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.preMainWindow, 10000));
    screenshot(app.preMainWindow, "0_startup");
    EXPECT_EQ(app.window(), AppDelegate::Window::startup);
    core = start("quorvane-c", core_options);
    ASSERT_GT(core, 0);

    // The core asks for the e-mail address: the sign-in window replaces
    // the start-up window.
    ASSERT_TRUE(pump([&] { return app.window() == AppDelegate::Window::signin; })) << read_file(root / "out.txt");
    auto *login = dynamic_cast<LoginViewController *>(app.loginWindow->centralWidget());
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(pump([&] { return app.loginWindow->isVisible() && readyPage<LoginEmailViewController>(login); }));
    EXPECT_FALSE(app.preMainWindow->isVisible());
    auto *email = settledPage<LoginEmailViewController>(login);
    QTest::keyClicks(email->emailField, "new@org.test");
    screenshot(app.loginWindow, "1_email");
    QTest::mouseClick(email->continueButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return readyPage<LoginCodeEntryViewController>(login); })) << read_file(root / "out.txt");
    auto *code = settledPage<LoginCodeEntryViewController>(login);
    screenshot(app.loginWindow, "2_code");
    // The server refuses the first code; OK empties the fields for another.
    pasteInto(code->digits[0], "11-11 11");
    ASSERT_TRUE(pump([&] { return login->errorDialog && login->errorDialog->isVisible(); })) << read_file(root / "out.txt");
    screenshot(app.loginWindow, "2_wrong_code");
    QTest::mouseClick(login->errorDialog->findChild<QPushButton *>("firstButton"), Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return readyPage<LoginCodeEntryViewController>(login) && code->digits[5]->text().isEmpty(); }));
    pasteInto(code->digits[0], "35-79 24");

    ASSERT_TRUE(pump([&] { return readyPage<LoginUserEntryViewController>(login); })) << read_file(root / "out.txt");
    auto *name = settledPage<LoginUserEntryViewController>(login);
    QTest::keyClicks(name->forename, "Ada");
    QTest::keyClicks(name->surname, "Lovelace");
    screenshot(app.loginWindow, "3_name");
    QTest::mouseClick(name->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return readyPage<LoginNumberEntryViewController>(login); }));
    auto *phone = settledPage<LoginNumberEntryViewController>(login);
    pasteInto(phone->numberTextField, "+44 20 7946 0018");
    screenshot(app.loginWindow, "4_phone");
    QTest::mouseClick(phone->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return readyPage<LoginOrganisationEntryViewController>(login); }));
    auto *org = settledPage<LoginOrganisationEntryViewController>(login);
    QTest::keyClicks(org->organisationEntryField, "Analytical Engines");
    screenshot(app.loginWindow, "5_organisation");
    QTest::mouseClick(org->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return readyPage<LoginInviteViewController>(login); })) << read_file(root / "out.txt");
    auto *invite = settledPage<LoginInviteViewController>(login);
    QTest::keyClicks(invite->emailEntryField->line(), "bo@org.test");
    screenshot(app.loginWindow, "6_invites");
    QTest::mouseClick(invite->nextButton, Qt::LeftButton);

    // The core connects through the tunnel; the service's owner brings the
    // permissions page, which moves on by itself here, then the new
    // organisation's confirmation, which the main window shows over its
    // content.
    ASSERT_TRUE(pump([&] { return app.window() == AppDelegate::Window::main && app.mainWindow->isVisible(); }, 180))
        << read_file(root / "out.txt") << log.text();
    SplashScreen *splash = app.mainContent->splashScreen;
    ASSERT_TRUE(pump([&] { return (splash = app.mainContent->splashScreen) && splash->isVisible(); }));
    EXPECT_EQ(splash->currentPastaPage, PastaPage::confirmNewOrg);
    EXPECT_FALSE(app.loginWindow->isVisible());
    auto *dismiss = splash->findChild<QPushButton *>("dismissButton");
    ASSERT_NE(dismiss, nullptr);
    screenshot(app.mainWindow, "7_new_org_splash");
    QTest::mouseClick(dismiss, Qt::LeftButton);

    // The core's sign-in is done: the splash goes, the main window stays.
    ASSERT_TRUE(pump([&] {
      return app.mainModel->provisioningModel->lastProvisioning == PastaPage::done && !app.mainContent->splashScreen;
    })) << read_file(root / "out.txt");
    EXPECT_TRUE(app.mainWindow->isVisible());
    screenshot(app.mainWindow, "8_main");
  }
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);

  EXPECT_EQ(asked(), "signup []\ncheck_activation_code []\ncheck_activation_code []\nnew_org []\n");
  // The core's documents as the sign-in state announced them.
  EXPECT_THAT(heard.seen, ::testing::ElementsAre("pastaPage page=2", "pastaPage page=4", "pastaError error=4",
                                                 "pastaPage page=5", "pastaPage page=6", "pastaPage page=7",
                                                 "pastaPage page=12", "pastaPage page=14", "pastaSplash page=9",
                                                 "signinSuccess"));
  std::string text = log.text(), out = read_file(root / "out.txt");
  size_t at = 0;
  for (const char *step : {"Window none => startup", "Window startup => signin", "Window signin => main"}) {
    size_t next = text.find(step, at);
    EXPECT_NE(next, std::string::npos) << step << "\n" << text;
    if (next != std::string::npos) at = next;
  }
  // The chats list reports itself loaded as the core's empty list arrives;
  // with no conversation to open, the main window then reports the content.
  for (const char *step : {"Chat list loaded", "User is in no chats", "Chat content loaded", "Main view ready"}) {
    size_t next = text.find(step, at);
    EXPECT_NE(next, std::string::npos) << step << "\n" << text;
    if (next != std::string::npos) at = next;
  }
  for (const char *line : {"CONNECTION: PROVISIONING -> TUNNEL", "CONNECTION: EVSIP -> FINISHED"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  for (const char *secret : {"357924", "111111"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the UI's log holds the code";
    EXPECT_EQ(out.find(secret), std::string::npos) << "the core's log holds the code";
  }
}

}  // namespace
