// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service (stored sign-in), whose audio
// devices are a private PulseAudio server's. The recording fake of the
// local API passes everything on, so the test reads what the windows sent.
// From the main window: the preferences hold the core's audio devices open
// while they are up; account management opens the service's page only when
// it is https; feedback mails the id of the core's log upload; a confirmed
// sign-out reaches the core.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/account/StoragePanels.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/view/custom_views/BoxButton.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/integration/ui_mainwindow/main_window_harness.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/web_engine_environment.h"

// The application's state listener runs on a thread of its own for the
// process's life, as in the program; Qt's GL integration, unloaded at exit,
// leaves the driver's bookkeeping to the leak checker. Address errors are
// still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

// The service's page address: its last part names the page in base64 JSON.
const std::string portalToken = "eyJwYWdlIjoiY29uZmVyZW5jZXMifQ==";

class AccountOnTheCore : public UiSessionOn<ImApiFixture> {
 protected:
  void TearDown() override {
    UrlOpener::setHandler(nullptr);
    signOutConfirmation() = savedConfirmation;
    api.reset();
    stop_core_and_service();
    pulse.reset();
  }
  // The private audio server for the core; the variables it sets for this
  // process's own tools are put back for the desktop session.
  void startPulse() {
    pulse = pulse_server_for_child({"desk"}, {"mic0"}, &extra_environment);
    ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
  }
  static void shoot(QWidget &window, const std::string &name) {
    QTest::qWait(300);
    window.screen()->grabWindow(window.winId()).toImage().save(
        QString::fromStdString((UiSession::screens("AccountOnTheCore") / (name + ".png")).string()));
  }
  size_t logged(UiLogCapture &log, const std::string &line) {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  }
  // The core's lines about its audio devices, for a failure.
  std::string audioLines() const {
    std::string found;
    for (const std::string &line : split_lines(out()))
      if (line.find("udio") != std::string::npos || line.find("icrophone") != std::string::npos ||
          line.find("peaker") != std::string::npos || line.find("ulse") != std::string::npos)
        found += line + "\n";
    return found.size() > 20000 ? found.substr(found.size() - 20000) : found;
  }
  std::unique_ptr<pulse_server> pulse;
  std::unique_ptr<FakeLocalApi> api;
  std::function<bool()> savedConfirmation = signOutConfirmation();
};

TEST_F(AccountOnTheCore, AudioHeldOpenAccountPageOnlyAsHttpsFeedbackWithItsUploadAndSignOut) {
  web_engine_test_environment();
  ASSERT_NO_FATAL_FAILURE(startPulse());
  ASSERT_NO_FATAL_FAILURE(start_all(im_fixture, source_dir + "/tools/service/contacts.json",
                                    {"--portal-url", "https://portal.example/c/" + portalToken, "--portal-url",
                                     "http://portal.example/c/" + portalToken}));
  api = std::make_unique<FakeLocalApi>("{}", port);
  ASSERT_NE(api->port(), 0);
  EcapiHttpHandler::shared().setPort(api->port());
  std::vector<std::string> opened;
  UrlOpener::setHandler([&](const QUrl &url) {
    opened.push_back(url.toString().toStdString());
    return true;
  });
  signOutConfirmation() = [] { return true; };
  UiLogCapture log;
  temp_dir folder{"qz_account_"};
  AppDelegate app(folder.path + "/ui.conf");
  app.launch();
  ASSERT_TRUE(pump([&] { return logged(log, "Main view ready") == 1; })) << log.text().substr(0, 20000);
  EXPECT_EQ(app.window(), AppDelegate::Window::main);

  // The preferences hold the core's audio open while they are up: the core
  // opens the private server's devices. The lists are the core's own
  // device-selection state, shown as it stands.
  app.showPreferencesPanel();
  PreferencesPanelController &prefs = *app.preferencesPanel;
  ASSERT_TRUE(pump([&] { return prefs.isVisible() && !sentActions(*api, "ds_force_audio_open").empty(); }));
  EXPECT_NE(sentActions(*api, "ds_force_audio_open")[0].find("\"open\": true"), std::string::npos);
  ASSERT_TRUE(pump([&] { return out().find("Opening input audio device: mic0") != std::string::npos; }))
      << audioLines();
  EXPECT_NE(out().find("Opening output audio device: desk"), std::string::npos) << audioLines();
  std::shared_ptr<const State::Devices::DeviceType> mics = prefs.devicesModel->microphones;
  ASSERT_TRUE(mics);
  EXPECT_EQ(prefs.micList()->isEnabled(), !mics->devices.empty());
  if (mics->devices.empty())
    EXPECT_EQ(prefs.micList()->itemText(0), l10n::localized("av_settings_noMicrophone"));
  else
    EXPECT_EQ(prefs.micList()->count(), int(mics->devices.size()));
  shoot(prefs, "preferences_on_core");
  prefs.close();
  ASSERT_TRUE(pump([&] { return sentActions(*api, "ds_force_audio_open").size() == 2; }));
  EXPECT_NE(sentActions(*api, "ds_force_audio_open")[1].find("\"open\": false"), std::string::npos);

  // The service's account page: opened as https, refused as http.
  AccountTabController &tab = *app.accountTab;
  tab.accountManagementButton()->action();
  ASSERT_TRUE(pump([&] { return logged(log, "Successfully opened account management") == 1; }))
      << log.text().substr(0, 20000);
  ASSERT_EQ(opened.size(), 1u);
  const QUrl page(QString::fromStdString(opened[0]));
  EXPECT_EQ(page.scheme(), "https");
  EXPECT_EQ(page.host(), "portal.example");
  const QByteArray token = QByteArray::fromBase64(page.path().section('/', -1).toLatin1());
  EXPECT_NE(token.indexOf("userProfile"), -1) << token.toStdString();
  tab.accountManagementButton()->action();
  ASSERT_TRUE(pump([&] { return logged(log, "Failed to open account management") == 1; }));
  EXPECT_EQ(opened.size(), 1u) << "an http page is not opened";
  EXPECT_EQ(records(s, "portal_page").size(), 2u);

  // Feedback: the core uploads its logs and answers with the upload's id,
  // which the composed mail carries.
  tab.sendFeedbackButton()->action();
  ASSERT_TRUE(pump([&] { return opened.size() == 2; })) << log.text().substr(0, 20000);
  std::string answer;
  for (const std::string &a : api->answered("r['answer'] if isinstance(r['json'], dict) and "
                                            "r['json'].get('action') == 'send_feedback' else None"))
    if (a != "null") answer = a;
  answer.erase(std::remove(answer.begin(), answer.end(), '\\'), answer.end());
  const size_t at = answer.find("\"ocr_id\":\"");
  ASSERT_NE(at, std::string::npos) << answer;
  const std::string upload = answer.substr(at + 10, answer.find('"', at + 10) - at - 10);
  ASSERT_FALSE(upload.empty()) << answer;
  EXPECT_EQ(opened[1].rfind("mailto:", 0), 0u) << opened[1];
  EXPECT_NE(opened[1].find(upload), std::string::npos) << opened[1] << " has no " << upload;

  // Sign-out, confirmed, reaches the core, which takes it. (A core given
  // its service directly shows no sign-in page afterwards, so the window
  // stays; the sign-in window's own road is the sign-in suites'.)
  app.mainContent->switchTo(ViewController::Tab::account);
  shoot(*app.mainWindow, "account_tab_on_core");
  QTest::mouseClick(tab.signOutButton(), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !sentActions(*api, "signout").empty(); })) << log.text().substr(0, 20000);
  ASSERT_TRUE(pump([&] {
    for (const std::string &answer : api->answered("r['status'] if isinstance(r['json'], dict) and "
                                                   "r['json'].get('action') == 'signout' else None"))
      if (answer == "200") return true;
    return false;
  }));
  EXPECT_EQ(logged(log, "Signing out"), 1u);
}

}  // namespace
