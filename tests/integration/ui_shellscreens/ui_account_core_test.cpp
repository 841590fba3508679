// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service (stored sign-in), whose audio
// devices are a private PulseAudio server's and whose camera is the fake
// driver's, filmed by the interface's own video engine. The recording fake
// of the local API passes everything on, so the test reads what the windows
// sent. From the main window: the preferences hold the core's audio devices
// open while they are up and list the core's microphones, speakers and
// cameras, a choice reaching the core; account management opens the
// service's page only when it is https; feedback mails the id of the core's
// log upload; a confirmed sign-out reaches the core and brings back the
// sign-in window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/account/StoragePanels.h"
#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/integration/ui_mainwindow/main_window_harness.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/web_engine_environment.h"

// The application's state listener runs on a thread of its own for the
// process's life, as in the program; Qt's GL integration, unloaded at exit,
// leaves the driver's bookkeeping to the leak checker. The web engine's own
// code frees objects with a sized delete of a base type, which the sanitizer
// reports when the sign-out ends the chat page. Other address errors are
// still caught.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// The service's page address: its last part names the page in base64 JSON.
const std::string portalToken = "eyJwYWdlIjoiY29uZmVyZW5jZXMifQ==";

class AccountOnTheCore : public UiSessionOn<ImApiFixture> {
 protected:
  void TearDown() override {
    api.reset();
    stop_core_and_service();
    pulse.reset();
  }
  // The private audio server for the core; the variables it sets for this
  // process's own tools are put back for the desktop session.
  void startPulse() {
    pulse = pulse_server_for_child({"desk"}, {"mic0", "mic1"}, &extra_environment);
    ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
  }
  static void shoot(QWidget &window, const std::string &name) {
    ui_save_window_picture(window, UiSession::screens("AccountOnTheCore") / (name + ".png"));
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
          line.find("peaker") != std::string::npos || line.find("ulse") != std::string::npos ||
          line.find("CAM") != std::string::npos)
        found += line + "\n";
    return found.size() > 20000 ? found.substr(found.size() - 20000) : found;
  }
  // What the model holds, for a failure.
  static std::string shown(const DevicesModel &devices) {
    std::string text = "device part " + std::to_string(devices.counter);
    for (auto [name, list] : {std::pair{" microphones", devices.microphones}, std::pair{" speakers", devices.speakers},
                              std::pair{" cameras", devices.cameras}}) {
      text += name;
      if (!list) continue;
      text += " (" + std::to_string(list->counter) + "):";
      for (const State::Devices::Device &device : list->devices) text += " " + device.uniqueId;
    }
    return text + "\n";
  }
  // One device of a list by its unique id, or null.
  static const State::Devices::Device *listed(const std::shared_ptr<const State::Devices::DeviceType> &list,
                                              const std::string &id) {
    if (!list) return nullptr;
    for (const State::Devices::Device &device : list->devices)
      if (device.uniqueId == id) return &device;
    return nullptr;
  }
  // The core's answers to one action, as JSON text.
  static std::vector<std::string> answers(const FakeLocalApi &api, const std::string &action) {
    std::vector<std::string> out;
    for (const std::string &a : api.answered("r['answer'] if isinstance(r['json'], dict) and "
                                             "r['json'].get('action') == '" + action + "' else None"))
      if (a != "null") out.push_back(a);
    return out;
  }
  std::unique_ptr<pulse_server> pulse;
  std::unique_ptr<FakeLocalApi> api;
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
  // The camera: the engine the application makes lists the driver's and
  // hands the list to the core through the core's run-time folder. The
  // engine lives as long as the process, and so does the driver it reads.
  static v4l2_fake &driver = *new v4l2_fake;
  if (driver.cams.empty()) driver.add("USB Camera", {{V4L2_PIX_FMT_YUYV, 640, 480, 30}});
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  UiLogCapture log;
  temp_dir folder{"qz_account_"};
  // The main menu takes the table's words.
  StringTables menuTables = StringTables::fromResources({"en-US"});
  menuTables.mainMenu.insert("Quit Quorvane", "Quorvane beenden");
  l10n::useTables(menuTables);
  ShellScreenSeams screens;
  screens.account.confirmSignOut = [] { return true; };
  screens.links = UrlOpener([&](const QUrl &url) {
    opened.push_back(url.toString().toStdString());
    return true;
  });
  AppDelegate app(folder.path + "/ui.conf", nullptr, std::move(screens));
  l10n::useTables(StringTables::fromResources({"en-US"}));
  EXPECT_EQ(app.quitMenuItem->text(), "Quorvane beenden");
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
  // The main window's keyboard reaches the chat page; reopening the
  // program brings the open preferences back in front of it.
  WebViewContentController *chat =
      dynamic_cast<ChatsTabController &>(*app.mainContent->tabPage(ViewController::Tab::chats)).webViewContentController();
  app.mainWindow->activateWindow();
  ASSERT_TRUE(pump([&] { return QApplication::activeWindow() == app.mainWindow; }));
  EXPECT_TRUE(pump([&] { return chat->focusState() == true; }));
  app.reopen();
  EXPECT_TRUE(pump([&] { return QApplication::activeWindow() == &prefs; }));
  EXPECT_TRUE(pump([&] { return chat->focusState() == false; }));
  // The menus list what the sound server and the camera offer, as the core
  // lists them.
  DevicesModel &devices = *prefs.devicesModel;
  ASSERT_TRUE(pump([&] {
    return listed(devices.microphones, "mic0") && listed(devices.microphones, "mic1") &&
           listed(devices.speakers, "desk") && devices.cameras && devices.cameras->devices.size() == 1;
  })) << shown(devices) << audioLines() << log.text().substr(0, 8000);
  for (auto [list, name] : {std::pair{prefs.micList(), "mic0_mic"}, std::pair{prefs.micList(), "mic1_mic"},
                            std::pair{prefs.speakerList(), "desk_speaker"}, std::pair{prefs.cameraList(), "USB Camera"}}) {
    EXPECT_GE(list->findText(name), 0) << name;
    EXPECT_TRUE(list->isEnabled()) << name;
  }
  EXPECT_EQ(prefs.micList()->currentText(), "mic0_mic") << "the server's default is in use";
  shoot(prefs, "preferences_on_core");

  // Choices go to the core by unique id; the core takes the second
  // microphone and opens it.
  const int second = prefs.micList()->findText("mic1_mic");
  prefs.micList()->setCurrentIndex(second);
  emit prefs.micList()->activated(second);
  prefs.cameraList()->setCurrentIndex(0);
  emit prefs.cameraList()->activated(0);
  ASSERT_TRUE(pump([&] {
    return answers(*api, "ds_microphone_select").size() == 1 && answers(*api, "ds_camera_select").size() == 1;
  }));
  EXPECT_NE(sentActions(*api, "ds_microphone_select")[0].find("\"id\": \"mic1\""), std::string::npos);
  EXPECT_NE(sentActions(*api, "ds_camera_select")[0].find(devices.cameras->devices[0].uniqueId), std::string::npos);
  for (const char *action : {"ds_microphone_select", "ds_camera_select"})
    EXPECT_EQ(answers(*api, action)[0].find("error"), std::string::npos) << action << ": " << answers(*api, action)[0];
  ASSERT_TRUE(pump([&] { return out().find("Set microphone mic1") != std::string::npos; })) << audioLines();
  ASSERT_TRUE(pump([&] {
    const auto &mics = devices.microphones;
    return mics && mics->current >= 0 && size_t(mics->current) < mics->devices.size() &&
           mics->devices[size_t(mics->current)].uniqueId == "mic1";
  })) << audioLines();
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

  // The chats and calls tabs' search results' invite tip opens the invite
  // sheet for the user's organisation over the window in front.
  auto &chats = dynamic_cast<ChatsTabController &>(*app.mainContent->tabPage(ViewController::Tab::chats));
  auto &calls = dynamic_cast<CallsHistoryTabController &>(*app.mainContent->tabPage(ViewController::Tab::calls));
  size_t shown = 0;
  for (OmnisearchViewController *search : {chats.omnisearchViewController(), calls.omnisearchViewController()}) {
    // The sheet closed before gives the keyboard back in its own time.
    app.mainWindow->activateWindow();
    ASSERT_TRUE(pump([&] { return QApplication::activeWindow() == app.mainWindow; }));
    search->resultsController()->textFieldClicked(nullptr, QString());
    InviteViewController *invite = nullptr;
    // The sheet closed before may wait for its deletion.
    ASSERT_TRUE(pump([&] {
      for (InviteViewController *sheet : app.mainWindow->findChildren<InviteViewController *>())
        if (sheet->isVisible()) invite = sheet;
      return invite != nullptr;
    })) << log.text().substr(0, 20000);
    EXPECT_EQ(invite->subdomain, app.mainContent->applicationViewModel->subdomain);
    EXPECT_EQ(logged(log, "Got URL for invite- attempting to show invite modal..."), ++shown);
    if (shown == 1) shoot(*invite, "invite_sheet_from_search");
    invite->close();
  }

  // Sign-out, confirmed, reaches the core, which takes it; the main window
  // gives way to the sign-in window's e-mail page, and the launcher's
  // badge no longer shows the leaving user's count.
  BadgeMonitor badge;
  ASSERT_TRUE(badge.listening()) << badge.process.output;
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
  ASSERT_TRUE(pump([&] { return app.window() == AppDelegate::Window::signin; })) << log.text().substr(0, 20000);
  EXPECT_FALSE(app.mainWindow->isVisible());
  auto *login = dynamic_cast<LoginViewController *>(app.loginWindow->centralWidget());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->currentPastaPage, PastaPage::email);
  EXPECT_TRUE(badge.saw_after("int64 0", "boolean false")) << badge.process.output;
  shoot(*app.loginWindow, "signin_after_sign_out");
}

}  // namespace
