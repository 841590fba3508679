// The audio and video preferences window against the recording fake of the
// local API: device lists with their placeholders, choices sent by unique
// id, forced audio while open, the meter following scripted levels, the
// gain sent once on release, the camera preview by permission and the
// audio warnings.
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <mutex>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_recorded.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_permissions.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_widget_app.h"

namespace {

using DeviceType = State::Devices::DeviceType;

std::shared_ptr<const DeviceType> devices(std::vector<std::pair<std::string, std::string>> named, int64_t current) {
  auto list = std::make_shared<DeviceType>();
  list->current = current;
  for (auto &[name, id] : named) list->devices.push_back({name, "model-" + id, id});
  return list;
}

// Levels the engine would hold: the microphone level and the gain.
struct Levels {
  std::mutex lock;
  int32_t mic = -50, gain = 33;
  int reads = 0;
};

class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeLocalApi>();
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    devicesModel = std::make_shared<DevicesModel>();
    devicesModel->cameras = devices({{"Cam A", "cam-a"}, {"Cam B", "cam-b"}}, 1);
    devicesModel->microphones = devices({{"Mic", "mic-1"}, {"Mic", "mic-2"}}, 0);
    devicesModel->speakers = devices({}, -1);
    audioModel = std::make_shared<AudioModel>();
  }
  std::unique_ptr<PreferencesPanelController> panel(const std::string &video = "allow") {
    PreferencesPanelController::Seams seams;
    permissions = std::make_shared<ScriptedPermissions>("allow", video);
    seams.permissions = permissions;
    seams.levels = [kept = levels_](int32_t out[3]) {
      std::lock_guard<std::mutex> hold(kept->lock);
      out[0] = 0;
      out[1] = kept->mic;
      out[2] = kept->gain;
      kept->reads++;
    };
    seams.preview = &preview;
    auto p = std::make_unique<PreferencesPanelController>(std::move(seams));
    p->devicesModel = devicesModel;
    p->audioModel = audioModel;
    return p;
  }
  // The recorded actions with one argument, once `count` have arrived.
  std::vector<std::string> sent(size_t count) {
    return fake_recorded_texts(*fake, count,
                               "r['json']['action'] + ' ' + "
                               "str(r['json'].get('id', r['json'].get('open', r['json'].get('gain', ''))))");
  }
  UiWidgetApp app;
  std::unique_ptr<FakeLocalApi> fake;
  std::shared_ptr<DevicesModel> devicesModel;
  std::shared_ptr<AudioModel> audioModel;
  // The last panel's, which records the alerts it was asked for.
  std::shared_ptr<ScriptedPermissions> permissions;
  // Shared with the panel's level reads, which a worker may still run
  // after the test.
  std::shared_ptr<Levels> levels_ = std::make_shared<Levels>();
  Levels &levels = *levels_;
  int previewStarts = 0, previewStops = 0;
  LocalPreview preview{[this] { previewStarts++; }, [this] { previewStops++; }};
};

TEST(PreferencesRules, MeterValuesAndWarnings) {
  struct Level {
    int32_t level;
    double meter;
  } meter[] = {{-50, 0}, {-30, 12}, {-10, 24}, {-60, -6}, {0, 30}};
  for (const Level &c : meter) EXPECT_DOUBLE_EQ(PreferencesPanelController::meterValue(c.level), c.meter) << c.level;
  using W = PreferencesPanelController::Warning;
  struct Error {
    std::optional<uint32_t> error;
    W warning;
  } errors[] = {{std::nullopt, W::none}, {0, W::none}, {1, W::microphone}, {2, W::speaker}, {3, W::microphone},
                {4, W::speaker},         {5, W::unchanged}, {6, W::none}, {7, W::none}, {8, W::microphone},
                {9, W::microphone},      {10, W::none}};
  for (const Error &c : errors)
    EXPECT_EQ(PreferencesPanelController::warningFor(c.error), c.warning) << c.error.value_or(999);
  EXPECT_EQ(PreferencesPanelController::warningKeys(7).first, "call_speakerMuted_warning");
  EXPECT_FALSE(PreferencesPanelController::warningKeys(7).second);
  EXPECT_EQ(PreferencesPanelController::warningKeys(9).second, "av_error_MicrophoneClipping_text");
}

TEST_F(Preferences, OpeningShowsTheDevicesAndChoicesGoByUniqueId) {
  UiLogCapture log;
  std::unique_ptr<PreferencesPanelController> p = panel();
  p->showWindow();
  ASSERT_TRUE(ui_pump([&] { return p->isVisible(); }));
  EXPECT_EQ(p->cameraList()->count(), 2);
  EXPECT_EQ(p->cameraList()->currentText(), "Cam B");
  EXPECT_TRUE(p->cameraList()->isEnabled());
  // No speakers: the placeholder in a disabled pop-up.
  EXPECT_EQ(p->speakerList()->count(), 1);
  EXPECT_EQ(p->speakerList()->itemText(0), l10n::localized("av_settings_noSpeakers"));
  EXPECT_FALSE(p->speakerList()->isEnabled());
  EXPECT_NE(log.text().find("No speakers detected."), std::string::npos);
  EXPECT_EQ(sent(1).front(), "ds_force_audio_open True");

  // Speakers come: the pop-up lists them and takes choices again.
  devicesModel->speakers = devices({{"Headset", "spk-9"}}, 0);
  broadcast(Broadcasts::deviceSpeakersChanged());
  EXPECT_TRUE(p->speakerList()->isEnabled());
  EXPECT_EQ(p->speakerList()->currentText(), "Headset");

  p->cameraList()->setCurrentIndex(0);
  p->cameraListChanged();
  // Two microphones of one name: the first is chosen.
  p->micList()->setCurrentIndex(1);
  p->micListChanged();
  p->speakerListChanged();
  std::vector<std::string> actions = sent(4);
  // The choices leave side by side from worker threads.
  std::vector<std::string> choices(actions.begin() + 1, actions.end());
  std::sort(choices.begin(), choices.end());
  EXPECT_EQ(choices, (std::vector<std::string>{"ds_camera_select cam-a", "ds_microphone_select mic-1",
                                               "ds_speaker_select spk-9"}));
  EXPECT_NE(log.text().find("Switching to camera input Cam A"), std::string::npos);

  // The placeholder of an empty list sends nothing; the window closes up
  // where the preview was, and opens again for a camera.
  const int withCamera = p->height();
  devicesModel->cameras = devices({}, -1);
  broadcast(Broadcasts::deviceCamerasChanged());
  EXPECT_FALSE(p->cameraList()->isEnabled());
  EXPECT_FALSE(p->cameraPreviewLayer()->isVisible());
  const int previewHeight = p->cameraPreviewLayer()->height();
  EXPECT_TRUE(ui_pump([&] { return p->height() <= withCamera - previewHeight; })) << p->height();
  p->cameraListChanged();
  devicesModel->cameras = devices({{"Cam A", "cam-a"}}, 0);
  broadcast(Broadcasts::deviceCamerasChanged());
  EXPECT_TRUE(ui_pump([&] { return p->cameraPreviewLayer()->isVisible() && p->height() >= withCamera; }))
      << p->height();
  devicesModel->cameras = devices({}, -1);
  broadcast(Broadcasts::deviceCamerasChanged());

  // Opening again while open forces nothing again.
  p->showWindow();
  p->close();
  actions = sent(5);
  EXPECT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions.back(), "ds_force_audio_open False");
}

TEST_F(Preferences, TheMeterFollowsTheLevelsAndTheGainGoesOnRelease) {
  UiLogCapture log;
  std::unique_ptr<PreferencesPanelController> p = panel();
  p->showWindow();
  // The slider takes the core's gain once, without sending it back.
  ASSERT_TRUE(ui_pump([&] { return p->micLevelSlider()->value() == 33 && p->meterRunning(); }));
  for (int32_t level : {-30, -10, -70}) {
    {
      std::lock_guard<std::mutex> hold(levels.lock);
      levels.mic = level;
    }
    EXPECT_TRUE(ui_pump([&] { return p->discreteMicLevel()->value() == PreferencesPanelController::meterValue(level); }))
        << level;
  }
  // Below the range: drawn at the empty end.
  EXPECT_EQ(p->discreteMicLevel()->shownValue(), 0);

  // Dragging sends nothing until the knob is let go.
  p->micLevelSlider()->setSliderDown(true);
  p->micLevelSlider()->setSliderPosition(20);
  p->micLevelSlider()->setSliderPosition(25);
  EXPECT_EQ(sent(1).size(), 1u);
  p->micLevelSlider()->setSliderDown(false);
  EXPECT_EQ(sent(2).back(), "ds_set_mic_gain 25");
  p->micLevelSlider()->setValue(7);
  EXPECT_EQ(sent(3).back(), "ds_set_mic_gain 7");
  EXPECT_NE(log.text().find("Mic gain changed to 7"), std::string::npos);
  EXPECT_EQ(sent(3).size(), 3u);

  // Closing stops the meter within one step: once the reading it had asked
  // for has run and been answered, no more come and nothing restarted it.
  p->close();
  EXPECT_FALSE(p->meterRunning());
  int readsAtClose;
  {
    std::lock_guard<std::mutex> hold(levels.lock);
    readsAtClose = levels.reads;
  }
  ASSERT_TRUE(ui_queue_settled(DispatchQos::defaultQos));
  EXPECT_FALSE(p->meterRunning());
  std::lock_guard<std::mutex> hold(levels.lock);
  EXPECT_LE(levels.reads, readsAtClose + 1);
}

TEST_F(Preferences, ThePreviewRunsOnlyWithCameraAccess) {
  {
    std::unique_ptr<PreferencesPanelController> p = panel("deny");
    p->showWindow();
    EXPECT_FALSE(p->videoPermissionsButton()->isHidden());
    EXPECT_EQ(previewStarts, 0);
    EXPECT_EQ(p->selfPlayer()->state(), StreamPlayer::PlaybackState::stopped);
    p->videoPermissionsButton()->click();
    EXPECT_EQ(permissions->alerts, std::vector{QZPermissions::MediaType::video});
    p->close();
    EXPECT_EQ(previewStops, 0);
  }
  std::unique_ptr<PreferencesPanelController> p = panel("allow");
  p->showWindow();
  EXPECT_TRUE(p->videoPermissionsButton()->isHidden());
  EXPECT_EQ(previewStarts, 1);
  EXPECT_EQ(p->selfPlayer()->state(), StreamPlayer::PlaybackState::running);
  p->showWindow();  // already open: no second preview
  EXPECT_EQ(previewStarts, 1);
  p->close();
  EXPECT_EQ(previewStops, 1);
  EXPECT_EQ(p->selfPlayer()->state(), StreamPlayer::PlaybackState::stopped);
  p->showWindow();
  EXPECT_EQ(previewStarts, 2);
  p->close();
}

// Escape leaves the window as its close button does, from wherever the
// keyboard focus is in it: the preview and the meter stop with it.
TEST_F(Preferences, EscapeClosesTheWindowAndGivesTheDevicesBack) {
  std::unique_ptr<PreferencesPanelController> p = panel("allow");
  for (QWidget *focus : {static_cast<QWidget *>(p.get()), static_cast<QWidget *>(p->micList()),
                         static_cast<QWidget *>(p->micLevelSlider())}) {
    const int stops = previewStops;
    p->showWindow();
    p->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.get(), 5000));
    focus->setFocus();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : p.get(), Qt::Key_Escape);
    EXPECT_FALSE(p->isVisible()) << focus->objectName().toStdString();
    EXPECT_FALSE(p->meterRunning());
    EXPECT_EQ(previewStops, stops + 1);
    EXPECT_EQ(p->selfPlayer()->state(), StreamPlayer::PlaybackState::stopped);
  }
}

TEST_F(Preferences, AudioWarningsShowBesideTheirDevice) {
  std::unique_ptr<PreferencesPanelController> p = panel();
  p->showWindow();
  struct Case {
    std::optional<uint32_t> error;
    bool mic, speaker;
  } cases[] = {{1, true, false}, {5, true, false}, {4, false, true}, {5, false, true},
               {7, false, false}, {9, true, false}, {std::nullopt, false, false}};
  for (const Case &c : cases) {
    audioModel->error = c.error;
    broadcast(Broadcasts::audioErrorChanged(), AudioError{c.error});
    EXPECT_EQ(!p->micErrorButton()->isHidden(), c.mic) << c.error.value_or(999);
    EXPECT_EQ(!p->speakerErrorButton()->isHidden(), c.speaker) << c.error.value_or(999);
  }
  audioModel->error = 3;
  broadcast(Broadcasts::audioErrorChanged(), AudioError{3u});
  p->micErrorButton()->action();
  ASSERT_TRUE(p->audioErrorPopover());
  auto *title = p->audioErrorPopover()->findChild<QLabel *>("title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), l10n::localized("av_error_microphoneInUse_title"));
  p->close();
}

}  // namespace
