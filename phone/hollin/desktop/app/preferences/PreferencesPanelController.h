#pragma once
// The audio and video preferences window, one for the application's life.
// While it is open the core keeps the audio devices open and the video
// engine captures the camera for the preview; closing gives both back.
// The device lists follow the core's state; a choice goes to the core by
// the device's unique id, and the list shows it when the core's next state
// says so. The meter reads the engine's levels off the main thread about
// ten times a second; the gain is sent when the slider is let go. Every
// command leaves from a worker thread. Main thread only.

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "phone/hollin/desktop/app/preferences/LevelMeter.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class QVBoxLayout;

// What a test replaces in the preferences window: where the levels come
// from, read on workers (the video engine when empty), the test sound (the
// desktop's bell when empty), the local preview the window holds while it
// shows the camera, which outlives the window (the engine's when none),
// the camera's permission (the desktop's when none), and what the preview
// draws with.
struct PreferencesPanelSeams {
  std::function<void(int32_t levels[3])> levels;
  std::function<void()> beep;
  LocalPreview *preview = nullptr;
  std::shared_ptr<QZPermissions> permissions;
  VideoGl videoGl = VideoGl::hardware;
};

class PreferencesPanelController : public QWidget {
  Q_OBJECT

 public:
  enum class Warning { none, microphone, speaker, unchanged };
  // How the window groups the core's audio errors.
  static Warning warningFor(std::optional<uint32_t> error);
  // The warning's title and text keys (no text key: title only).
  static std::pair<QString, std::optional<QString>> warningKeys(uint32_t error);
  // The meter's value for a level: -50 is 0, -10 is 24.
  static double meterValue(int32_t level);

  using Seams = PreferencesPanelSeams;

  explicit PreferencesPanelController(Seams seams = {}, QWidget *parent = nullptr);
  ~PreferencesPanelController() override;

  std::shared_ptr<DevicesModel> devicesModel;
  std::shared_ptr<VideoModel> videoModel;
  std::shared_ptr<AudioModel> audioModel;
  bool videoInitialised = false;
  bool audioInitialised = false;

  // Opens the window and starts preview and meter; only raises it when it
  // is already open.
  void showWindow();
  void updateDeviceLists();
  void updateCameraList();
  void updateMicList();
  void updateSpeakerList();
  void cameraListChanged();
  void micListChanged();
  void speakerListChanged();
  void micLevelChanged();
  void playTestSound();
  void videoPermissionsPressed();
  void updateErrors();
  void updateAudioSample();
  void setupObservers();

  QPushButton *videoPermissionsButton() const { return videoPermissionsButton_; }
  VideoLayer *cameraPreviewLayer() const { return cameraPreviewLayer_; }
  StreamPlayer *selfPlayer() const { return selfPlayer_.get(); }
  QSlider *micLevelSlider() const { return micLevelSlider_; }
  LevelMeter *discreteMicLevel() const { return discreteMicLevel_; }
  QComboBox *cameraList() const { return cameraList_; }
  QComboBox *micList() const { return micList_; }
  QComboBox *speakerList() const { return speakerList_; }
  QLabel *titleLabel() const { return titleLabel_; }
  BoxButton *micErrorButton() const { return micErrorButton_; }
  BoxButton *speakerErrorButton() const { return speakerErrorButton_; }
  QWidget *audioErrorPopover() const { return audioErrorPopover_; }
  QPushButton *testSoundButton() const { return testSoundButton_; }
  bool meterRunning() const { return meterTimer_.isActive(); }

 protected:
  void closeEvent(QCloseEvent *event) override;

 private:
  void layOut();
  void layOutCamera(QVBoxLayout *column);
  void layOutMicrophone(QVBoxLayout *column);
  void layOutSpeaker(QVBoxLayout *column);
  void wire();
  void windowWillClose();
  void startMicMonitor();
  void startPreview();
  void showMicError();
  void showSpeakerError();
  void showAudioErrorPopover(BoxButton *at);
  void fillList(QComboBox *list, const std::shared_ptr<const State::Devices::DeviceType> &devices,
                const char *function, const char *noneLine, const char *placeholderKey);
  // The first device of the list whose name is the pop-up's chosen title.
  std::optional<State::Devices::Device> chosen(QComboBox *list,
                                               const std::shared_ptr<const State::Devices::DeviceType> &devices) const;

  QLabel *titleLabel_, *micHeaderLabel_, *spkrHeaderLabel_, *camHeaderLabel_;
  QPushButton *videoPermissionsButton_;
  VideoLayer *cameraPreviewLayer_;
  std::unique_ptr<StreamPlayer> selfPlayer_;
  QSlider *micLevelSlider_;
  LevelMeter *discreteMicLevel_;
  QComboBox *cameraList_, *micList_, *speakerList_;
  BoxButton *micErrorButton_, *speakerErrorButton_;
  QPushButton *testSoundButton_;
  QPointer<QWidget> audioErrorPopover_;
  QTimer meterTimer_;
  // Bumped at each opening and closing: a level read of an earlier
  // opening is dropped.
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  Seams seams_;
  bool previewHeld_ = false;
  std::vector<ObserverToken> deviceTokens_;
  ObserverToken errorToken_;
};
