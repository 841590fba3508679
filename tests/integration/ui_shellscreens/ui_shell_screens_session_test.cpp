// The signed-in shell's smaller screens as real windows on the desktop
// session, beside the recording fake of the local API: each is mapped,
// drawn and kept as a screenshot, and the one action that shows its work
// on screen is taken (the meet-now popover, the meter, the invite result,
// the fake camera's pictures in the preview).
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <atomic>
#include <mutex>
#include <set>

#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/topbar/TopbarController.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_recorded.h"
#include "tests/support/ui_permissions.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/video_engine_camera.h"

namespace {

// Builds each panel by hand from models and callback seams, shows it, waits on pumped conditions
// and checks either the widgets or the requests the local API fake recorded. Requests leave
// through the process-wide EcapiHttpHandler, which the fixture points at a new fake before a test
// body runs. A window's models are filled before it is bound or shown. Where the preferences panel
// borrows a stack object or holds the camera, an inner scope ends the panel first.
class ShellScreens : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested again here;
    // otherwise a fake would be started for a test that will not run.
    if (IsSkipped()) return;
    // The two raw strings join into one JSON script. The get body is itself JSON inside a string,
    // hence the escaped quotes; its 3.4.1 and 77 are what the About panel test looks for.
    fake = std::make_unique<FakeLocalApi>(
        R"({"actions": {"invite": [{"body": "{}"}]}, "get": [{"body": "{\"version\": {\"counter\": 1, \"version\": 3, )"
        R"(\"version_string\": \"3.4.1\", \"revision\": 77, \"build_stamp\": \"x\"}}"}]})");
    ASSERT_NE(fake->port(), 0);
    // The handler outlives the test while the fake does not, so the port is set again for every
    // test.
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  static QImage shoot(QWidget &window, const std::string &name) {
    return ui_save_window_picture(window, UiSession::screens("ShellScreens") / (name + ".png"));
  }
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(ShellScreens, TheHeaderShowsAGroupAndItsMeetNowPopover) {
  std::shared_ptr<ChatModel> m = ChatModel::create("5");
  IMDetail d;
  d.type = 1;
  d.title = "Design team";
  // As the service draws a group: its kind, not a telephone number's.
  d.avatar = Avatar::create(3, 0x3366cc, std::string("DT"), std::nullopt);
  m->detail = d;
  m->membersModel = std::make_shared<MembersModel>("5", m);
  m->membersModel->setActiveMemberCount(6);
  m->setActiveMemberCount(6);
  TopbarController topbar;
  topbar.resize(640, 56);
  topbar.viewModel = std::make_shared<GroupTopbarViewModel>(m);
  topbar.bindViewModel();
  ASSERT_TRUE(showExposed(topbar));
  EXPECT_FALSE(shoot(topbar, "topbar_group").isNull());
  // Avatar kind 3, given to the chat above, must select the group icon.
  EXPECT_EQ(topbar.findChild<QWidget *>("chatAvatarButton")->findChild<AvatarView *>()->shownIcon(), "avatarGroup");
  // The popover has to be visible before its button is clicked, so the call action is followed by
  // a pumped wait.
  topbar.callButtonBacking()->action();
  ASSERT_TRUE(pump([&] { return topbar.topbarMeetNowController()->isVisible(); }));
  topbar.topbarMeetNowController()->meetNowButton()->click();
  EXPECT_EQ(fake_recorded_texts(*fake, 1, "r['json']['action']").back(), "im_meet_now");
}

TEST_F(ShellScreens, TheAccountTabWithTheOrganisationPanelAndTheInviteSheet) {
  State::Account account;
  std::shared_ptr<ApplicationModel> model =
      ApplicationModel::create(account, State::Provisioning{}, std::make_shared<CallModel>([] { return true; }));
  ApplicationSeams seams;
  // No idle time is reported, and status and sign-out requests end in empty callbacks, so they add
  // nothing to what the fake records.
  seams.idleSeconds = [] { return 0.0; };
  seams.sendStatus = [](uint32_t) {};
  seams.sendSignOut = [] {};
  std::shared_ptr<ApplicationViewModel> vm = ApplicationViewModel::create(model, seams);
  vm->displayName = "Ada Lovelace";
  vm->subdomain = "acme.example";
  vm->avatar = Avatar::create(0, 0xcc6633, std::string("AL"), std::nullopt);
  vm->presence = 2;
  vm->orgDetails = State::Account::Org{std::string("Acme"), false};
  State::Account::Plan::Storage storage;
  storage.type = State::Account::Plan::Storage::StorageType::user;
  // The ull suffix matters: 3 << 30 is 3221225472, beyond a 32-bit int. Used and available add up
  // to the total, 3 + 7 = 10 GiB.
  storage.used = 3ull << 30;
  storage.total = 10ull << 30;
  storage.available = 7ull << 30;
  vm->planDetails = State::Account::Plan{"pro", storage};
  QWidget mainWindow;
  mainWindow.resize(800, 720);
  // The main window is the parent and deletes the tab, so the tab is never deleted here.
  AccountTabController *tab = new AccountTabController({}, &mainWindow);
  tab->resize(800, 720);
  tab->mainViewController = &mainWindow;
  tab->viewModel = vm;
  // The view model was filled by plain assignment, so the tab is told by hand to read it before
  // the window is shown.
  tab->accountChanged();
  ASSERT_TRUE(showExposed(mainWindow));
  EXPECT_FALSE(shoot(mainWindow, "account_tab").isNull());

  tab->inviteButton()->action();
  // A QPointer turns null if the sheet is deleted, where a raw pointer would dangle.
  QPointer<InviteViewController> sheet = qobject_cast<InviteViewController *>(tab->inviteSheet());
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(pump([&] { return sheet->isVisible(); }));
  auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
  ASSERT_TRUE(entry);
  QTest::keyClicks(entry->emailTextField(), "bob@example.com");
  EXPECT_TRUE(entry->inviteButton()->isEnabled());
  shoot(*sheet, "invite_entry");
  entry->inviteButton()->click();
  // The cast gives null while the entry page is current, so the wait ends only when the success
  // page has replaced it. The entry pointer is not used after this.
  ASSERT_TRUE(pump([&] { return qobject_cast<InviteSuccessfulController *>(sheet->currentViewController()); }));
  EXPECT_EQ(fake_recorded_texts(*fake, 1, "r['json']['action']").back(), "invite");
  shoot(*sheet, "invite_success");
  sheet->reject();
}

TEST_F(ShellScreens, ThePreferencesRunTheMeterAndTheAboutPanelShowsTheVersion) {
  // The seams keep only a raw pointer to this preview, so it is declared outside the block that
  // holds the panel and outlives it.
  LocalPreview preview{[] {}, [] {}};
  // Read from the meter's worker threads.
  static std::atomic<int> step{0};
  PreferencesPanelController::Seams seams;
  seams.levels = [](int32_t levels[3]) {
    levels[0] = 0;
    // Cycles from -40 to -21: step 0 gives -40, step 19 gives -21 and step 20 starts again at -40.
    levels[1] = -40 + (step++ % 20);
    levels[2] = 60;
  };
  seams.preview = &preview;
  seams.permissions = std::make_shared<ScriptedPermissions>();
  // The painter draws the preview: the GL integration, once loaded, leaves
  // the driver's bookkeeping to the leak checker at exit.
  seams.videoGl = VideoGl::never;
  auto devices = std::make_shared<DevicesModel>();
  // Makes a device list with the first entry current. The name fills the first two fields and the
  // id is derived from it: "Headset" gets "id-Headset".
  auto list = [](std::vector<std::string> names) {
    auto l = std::make_shared<State::Devices::DeviceType>();
    l->current = 0;
    for (const std::string &n : names) l->devices.push_back({n, n, "id-" + n});
    return l;
  };
  devices->cameras = list({"Integrated Camera"});
  devices->microphones = list({"Headset Microphone", "Built-in Microphone"});
  devices->speakers = list({"Headset"});
  {
    PreferencesPanelController prefs(std::move(seams));
    prefs.devicesModel = devices;
    prefs.audioModel = std::make_shared<AudioModel>();
    prefs.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&prefs, 5000));
    // The slider must arrive at 60, the third level reported by the seam above.
    ASSERT_TRUE(pump([&] { return prefs.discreteMicLevel()->value() > 0 && prefs.micLevelSlider()->value() == 60; }));
    EXPECT_FALSE(shoot(prefs, "preferences").isNull());
    prefs.close();
  }

  AboutMenuController about;
  ASSERT_TRUE(showExposed(about));
  // The version arrives from the fake's get reply, so the text is waited for. The revision comes
  // in the same body and is then checked without another wait.
  ASSERT_TRUE(pump([&] { return about.versionString()->text().contains("3.4.1"); }));
  EXPECT_TRUE(about.versionString()->text().contains("77"));
  shoot(about, "about");
}

// The video engine films the fake driver's camera while the preferences
// are open: its pictures reach the preview through the stream player, and
// closing the window ends the capture.
TEST_F(ShellScreens, ThePreferencesPreviewShowsTheCameraUntilClosed) {
  // The engine and its capture thread live as long as the process: so
  // does the driver they read.
  static v4l2_fake &driver = *new v4l2_fake;
  // The camera must exist before the engine starts, since the engine is started with the first
  // camera it finds.
  driver.add("USB Camera", {{V4L2_PIX_FMT_YUYV, 640, 480, 30}});
  ASSERT_TRUE(video_engine_start_with_first_camera());
  // The flag is shared with the capture thread, so it is read under the driver's lock.
  auto streaming = [] {
    std::lock_guard<std::mutex> hold(driver.lock);
    return driver.cams[0].streaming;
  };
  auto devices = std::make_shared<DevicesModel>();
  auto camera = std::make_shared<State::Devices::DeviceType>();
  camera->current = 0;
  camera->devices.push_back({"USB Camera", "model", "id-camera"});
  devices->cameras = camera;
  PreferencesPanelSeams seams;
  seams.permissions = std::make_shared<ScriptedPermissions>();
  seams.videoGl = VideoGl::never;
  {
    PreferencesPanelController prefs(std::move(seams));
    prefs.devicesModel = devices;
    prefs.audioModel = std::make_shared<AudioModel>();
    prefs.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&prefs, 5000));
    // Three pictures show a running stream, not a single frame left in the preview.
    ASSERT_TRUE(pump([&] { return prefs.selfPlayer()->picturesTaken() >= 3; })) << "no picture in the preview";
    EXPECT_TRUE(streaming());
    const QImage shot = shoot(prefs, "preferences_camera");
    // The driver's pattern, not an empty layer: the preview's middle row
    // holds many colours.
    const QRect preview(prefs.cameraPreviewLayer()->mapTo(&prefs, QPoint(0, 0)), prefs.cameraPreviewLayer()->size());
    std::set<QRgb> colours;
    // The screenshot may have more pixels than the window has units, so the coordinate is scaled:
    // y 100 in a window 600 high becomes 200 in an image 1200 high. Multiplying first keeps the
    // integer division from dropping the fraction of the ratio.
    const int row = preview.center().y() * shot.height() / prefs.height();
    // Four columns are left out at each side to keep clear of the preview's edges. With left 0 and
    // width 320, right() is 319 and x runs from 4 to 314.
    for (int x = preview.left() + 4; x < preview.right() - 4; x++)
      colours.insert(shot.pixel(x * shot.width() / prefs.width(), row));
    EXPECT_GT(colours.size(), 20u);
    prefs.close();
    // The panel is still alive here, so it is the close and not the destructor that must stop the
    // capture. The stop may come later than close() returns, hence the wait.
    ASSERT_TRUE(pump([&] { return !streaming(); })) << "closing ends the capture";
  }
}

}  // namespace
