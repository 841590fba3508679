/*
 * Runs the audio and video settings window: device lists filled from `devicesModel`, choices sent
 * as commands from worker queues and, while it is open, the camera preview, the microphone level
 * and the warnings from `audioModel`. showWindow starts these, and windowWillClose, reached from
 * closeEvent or the destructor, stops them. `generation_` is raised at both ends, so a gain or
 * level read that was started in one opening is dropped if it lands after that opening. Widgets
 * are touched on the owner's side of a worker hop, never in the worker's part.
 */
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/customviews/KnobOnlyControls.h"
#include "phone/media/softphone_video/softphone_video.h"

namespace {

// Ten level readings a second while the window is open.
constexpr int meterStepMs = 100;
constexpr uint32_t selfViewLayout = 1;

QLabel *heading(QWidget *parent, const char *name, const char *key, bool big = false) {
  auto *label = new QLabel(l10n::localized(QString::fromLatin1(key)), parent);
  label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  font.setBold(true);
  // The window's title is larger than the section headings: 10 points become 13.
  if (big) font.setPointSizeF(font.pointSizeF() * 1.3);
  label->setFont(font);
  return label;
}

// A round orange button with an exclamation mark. It starts hidden and without an action;
// updateErrors gives it both when an error calls for it.
BoxButton *warningButton(QWidget *parent, const char *name) {
  auto *button = new BoxButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFixedSize(22, 22);
  // Half of the 22-pixel side, which makes the square a circle.
  button->setCornerRadius(11);
  button->setFillColor(QColor(0xe6, 0x7e, 0x22));
  auto *mark = new QLabel(QStringLiteral("!"), button);
  mark->setAlignment(Qt::AlignCenter);
  mark->setGeometry(0, 0, 22, 22);
  mark->setStyleSheet(QStringLiteral("color: white; font-weight: bold;"));
  // The label covers the whole button and would otherwise take the clicks meant for it.
  mark->setAttribute(Qt::WA_TransparentForMouseEvents);
  button->hide();
  return button;
}

// For commands whose answer is not needed: the result of send is dropped. The command moves into
// the closure, so nothing of the panel has to outlive the call.
template <class Command>
void sendFromWorker(Command command, DispatchQos qos) {
  globalQueue(qos).async([command = std::move(command)] { command.send(); });
}

}  // namespace

// Sorts the core's audio error by the button that has to show it. `unchanged` differs from `none`:
// for 5 the buttons stay as they were, while no error or a code not listed hides both.
PreferencesPanelController::Warning PreferencesPanelController::warningFor(std::optional<uint32_t> error) {
  if (!error) return Warning::none;
  switch (*error) {
    case 1:
    case 3:
    case 8:
    case 9:
      return Warning::microphone;
    case 2:
    case 4:
      return Warning::speaker;
    case 5:
      return Warning::unchanged;
    default:
      return Warning::none;
  }
}

// The string keys for an error's popover; code 1, for instance, gives av_error_noMicrophone_title
// and av_error_noMicrophone_text. Code 7 has a title only, and an empty title means there is
// nothing to show.
std::pair<QString, std::optional<QString>> PreferencesPanelController::warningKeys(uint32_t error) {
  auto pair = [](const char *stem) {
    return std::pair<QString, std::optional<QString>>(QStringLiteral("av_error_%1_title").arg(QLatin1String(stem)),
                                                      QStringLiteral("av_error_%1_text").arg(QLatin1String(stem)));
  };
  switch (error) {
    case 1:
      return pair("noMicrophone");
    case 2:
      return pair("noSpeaker");
    case 3:
      return pair("microphoneInUse");
    case 4:
      return pair("brokenSpeaker");
    case 7:
      return {QStringLiteral("call_speakerMuted_warning"), std::nullopt};
    case 8:
      return pair("MicrophoneLoud");
    case 9:
      return pair("MicrophoneClipping");
    default:
      return {QString(), std::nullopt};
  }
}

// Maps levels from -50 to -10 onto the meter's 0 to 24: -50 gives 0, -30 gives 20 / 40 * 24 = 12
// and -10 gives 24. Levels outside give values outside, which the meter clamps when drawing.
double PreferencesPanelController::meterValue(int32_t level) {
  // Widened to 64 bits first, so that adding 50 cannot overflow for a level near the top of its
  // type.
  const float v = static_cast<float>(static_cast<int64_t>(level) + 50) / 40.0f;
  return static_cast<double>(v * static_cast<float>(LevelMeter::maximum));
}

PreferencesPanelController::PreferencesPanelController(Seams seams, QWidget *parent)
    : QWidget(parent, Qt::Window), generation_(std::make_shared<std::atomic<uint64_t>>(0)), seams_(std::move(seams)) {
  // Seams left empty get the real engine, beep and preview. This comes before layOut and wire, so
  // that the widgets and handlers find every seam in place.
  if (!seams_.levels) seams_.levels = softphone_video_get_audio_levels;
  if (!seams_.beep) seams_.beep = [] { QApplication::beep(); };
  if (!seams_.preview) seams_.preview = &LocalPreview::engine();
  seams_.permissions = permissionsOrDesktop(std::move(seams_.permissions));
  // The order is fixed: wire connects the widgets that layOut creates and gives the preview layer
  // to the player.
  layOut();
  wire();
}

void PreferencesPanelController::layOut() {
  setObjectName(QStringLiteral("AudioVisualSettings"));
  setWindowTitle(l10n::localized(QStringLiteral("av_settings_window_title")));
  setMinimumWidth(460);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(8);
  titleLabel_ = heading(this, "titleLabel", "account_av_settings_button", true);
  column->addWidget(titleLabel_);
  layOutCamera(column);
  layOutMicrophone(column);
  layOutSpeaker(column);
  column->addStretch(1);
}

void PreferencesPanelController::layOutCamera(QVBoxLayout *column) {
  column->addSpacing(8);
  camHeaderLabel_ = heading(this, "camHeaderLabel", "av_settings_video_input");
  column->addWidget(camHeaderLabel_);
  cameraList_ = new QComboBox(this);
  cameraList_->setObjectName(QStringLiteral("cameraList"));
  column->addWidget(cameraList_);
  cameraPreviewLayer_ = new VideoLayer(this, seams_.videoGl);
  cameraPreviewLayer_->setObjectName(QStringLiteral("cameraPreviewLayer"));
  // 400 by 225 is a 16:9 picture. The size is fixed, so hiding the layer changes the window's
  // height by a known amount.
  cameraPreviewLayer_->setFixedSize(400, 225);
  cameraPreviewLayer_->setFill(true);
  column->addWidget(cameraPreviewLayer_, 0, Qt::AlignHCenter);
  videoPermissionsButton_ = new QPushButton(l10n::localized(QStringLiteral("macos_permissions_AV_button")), this);
  videoPermissionsButton_->setObjectName(QStringLiteral("videoPermissionsButton"));
  // Hidden until showWindow finds that the camera is not allowed.
  videoPermissionsButton_->hide();
  column->addWidget(videoPermissionsButton_, 0, Qt::AlignHCenter);
}

void PreferencesPanelController::layOutMicrophone(QVBoxLayout *column) {
  column->addSpacing(12);
  micHeaderLabel_ = heading(this, "micHeaderLabel", "av_settings_audio_input");
  column->addWidget(micHeaderLabel_);
  auto *micRow = new QHBoxLayout();
  micList_ = new QComboBox(this);
  micList_->setObjectName(QStringLiteral("micList"));
  micRow->addWidget(micList_, 1);
  micErrorButton_ = warningButton(this, "micErrorButton");
  micRow->addWidget(micErrorButton_);
  column->addLayout(micRow);
  discreteMicLevel_ = new LevelMeter(this);
  discreteMicLevel_->setObjectName(QStringLiteral("discreteMicLevel"));
  // The gain's knob slides over the meter, which is the slider's bar: the
  // user sees the level move as the gain changes.
  micLevelSlider_ = new NoBarSlider(Qt::Horizontal, this);
  micLevelSlider_->setObjectName(QStringLiteral("micLevelSlider"));
  micLevelSlider_->setRange(0, 100);
  // One gain command when the knob is let go, not one per step of a drag.
  micLevelSlider_->setTracking(false);
  auto *gainRow = new QHBoxLayout();
  auto *gainLabel = new QLabel(l10n::localized(QStringLiteral("av_settings_mic_gain")), this);
  gainLabel->setObjectName(QStringLiteral("micGainLabel"));
  gainLabel->setBuddy(micLevelSlider_);
  gainRow->addWidget(gainLabel);
  auto *meterUnderKnob = new QGridLayout();
  // Both go into the same grid cell, and the slider, created later, lies above the meter and gets
  // the mouse.
  meterUnderKnob->addWidget(discreteMicLevel_, 0, 0);
  meterUnderKnob->addWidget(micLevelSlider_, 0, 0);
  gainRow->addLayout(meterUnderKnob, 1);
  column->addLayout(gainRow);
}

void PreferencesPanelController::layOutSpeaker(QVBoxLayout *column) {
  column->addSpacing(12);
  spkrHeaderLabel_ = heading(this, "spkrHeaderLabel", "av_settings_audio_output");
  column->addWidget(spkrHeaderLabel_);
  auto *speakerRow = new QHBoxLayout();
  speakerList_ = new QComboBox(this);
  speakerList_->setObjectName(QStringLiteral("speakerList"));
  speakerRow->addWidget(speakerList_, 1);
  speakerErrorButton_ = warningButton(this, "speakerErrorButton");
  speakerRow->addWidget(speakerErrorButton_);
  column->addLayout(speakerRow);
  testSoundButton_ = new QPushButton(l10n::localized(QStringLiteral("av_settings_test_sound")), this);
  testSoundButton_->setObjectName(QStringLiteral("testSoundButton"));
  column->addWidget(testSoundButton_, 0, Qt::AlignLeft);
}

void PreferencesPanelController::wire() {
  selfPlayer_ = std::make_unique<StreamPlayer>(selfViewLayout, cameraPreviewLayer_);
  // `activated` comes only from the user's choice, not from setCurrentIndex, so rebuilding a list
  // sends no device command. The three lists rely on this.
  connect(cameraList_, qOverload<int>(&QComboBox::activated), this, [this] { cameraListChanged(); });
  connect(micList_, qOverload<int>(&QComboBox::activated), this, [this] { micListChanged(); });
  connect(speakerList_, qOverload<int>(&QComboBox::activated), this, [this] { speakerListChanged(); });
  connect(micLevelSlider_, &QSlider::valueChanged, this, [this] { micLevelChanged(); });
  connect(testSoundButton_, &QPushButton::clicked, this, &PreferencesPanelController::playTestSound);
  connect(videoPermissionsButton_, &QPushButton::clicked, this, &PreferencesPanelController::videoPermissionsPressed);
  // Only the interval is set here; startMicMonitor starts the timer once the gain has been read.
  meterTimer_.setInterval(meterStepMs);
  connect(&meterTimer_, &QTimer::timeout, this, &PreferencesPanelController::updateAudioSample);
  // A settings window has no Cancel button: Escape is the keyboard's way
  // out, and closing gives the devices back as the title bar's close does.
  auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  errorToken_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::audioErrorChanged().name(), nullptr,
      [weak = QPointer<PreferencesPanelController>(this)](const Notification &) {
        if (weak) weak->updateErrors();
      });
}

PreferencesPanelController::~PreferencesPanelController() {
  // Covers a panel destroyed while still open. After an ordinary close it is no longer visible, so
  // the shutdown does not run twice.
  if (isVisible()) windowWillClose();
  // The player goes first, while the layer it was given, a child of this window, still exists.
  selfPlayer_.reset();
}

void PreferencesPanelController::showWindow() {
  // A second call only brings the open window forward; running the start again would raise the
  // generation and drop the reads under way.
  if (isVisible()) {
    raise();
    activateWindow();
    return;
  }
  show();
  // A new generation before startMicMonitor, which notes the current number and accepts its answer
  // only under that number. The window is shown already, so updateCameraList can resize it.
  generation_->fetch_add(1);
  updateDeviceLists();
  setupObservers();
  updateErrors();
  startMicMonitor();
  // The preview starts only with the permission already given; for any other status the window
  // offers the permissions button instead.
  if (seams_.permissions->permissionStatus(QZPermissions::MediaType::video) == "allow") {
    videoPermissionsButton_->hide();
    startPreview();
  } else {
    videoPermissionsButton_->show();
  }
  raise();
  activateWindow();
}

void PreferencesPanelController::setupObservers() {
  // Registered once: the lists are rebuilt at every opening in any case.
  if (!deviceTokens_.empty()) return;
  logInfo("SETTINGS", "setupObservers()", "Setting up observers.");
  QPointer<PreferencesPanelController> weak(this);
  auto observe = [&](const NotificationName &name, void (PreferencesPanelController::*method)()) {
    // The tokens are kept both to hold the registrations and as the sign, tested above, that they
    // were made.
    deviceTokens_.push_back(
        NotificationCenter::defaultCenter().addObserver(name, nullptr, [weak, method](const Notification &) {
          if (weak) (weak.data()->*method)();
        }));
  };
  observe(Broadcasts::deviceCamerasChanged(), &PreferencesPanelController::updateCameraList);
  observe(Broadcasts::deviceMicsChanged(), &PreferencesPanelController::updateMicList);
  observe(Broadcasts::deviceSpeakersChanged(), &PreferencesPanelController::updateSpeakerList);
}

void PreferencesPanelController::updateDeviceLists() {
  if (!devicesModel) return;
  logInfo("SETTINGS", "updateDeviceLists()", "Updating UI for all input/output devices...");
  updateCameraList();
  updateMicList();
  updateSpeakerList();
}

// Rebuilds one list from the model. Without a model it is left empty; with a model but no devices
// it gets one placeholder line and is disabled, so that the placeholder cannot be chosen.
void PreferencesPanelController::fillList(QComboBox *list,
                                          const std::shared_ptr<const State::Devices::DeviceType> &devices,
                                          const char *function, const char *noneLine, const char *placeholderKey) {
  list->clear();
  if (!devicesModel) return;
  if (!devices || devices->devices.empty()) {
    logInfo("VIEW", function, noneLine);
    list->addItem(l10n::localized(QString::fromLatin1(placeholderKey)));
    list->setEnabled(false);
    return;
  }
  for (const State::Devices::Device &device : devices->devices) list->addItem(QString::fromStdString(device.name));
  // A `current` outside the list, such as -1, is ignored, which leaves the combo box on its first
  // entry.
  if (devices->current >= 0 && devices->current < list->count()) list->setCurrentIndex(static_cast<int>(devices->current));
  // A list that had no devices was disabled with its placeholder.
  list->setEnabled(true);
}

void PreferencesPanelController::updateCameraList() {
  fillList(cameraList_, devicesModel ? devicesModel->cameras : nullptr, "updateCameraList()", "No cameras detected.",
           "av_settings_noCamera");
  // Without a camera the list says so; an empty black preview would only
  // look broken, and the window closes up where it was.
  const bool camera = devicesModel && devicesModel->cameras && !devicesModel->cameras->devices.empty();
  // isVisibleTo asks whether the layer would show if the window did, so the comparison also holds
  // while the window is closed. No change means no resize, and a height the user has set is kept.
  if (cameraPreviewLayer_->isVisibleTo(this) == camera) return;
  cameraPreviewLayer_->setVisible(camera);
  if (!isVisible()) return;
  // The layout has to take in the shown or hidden layer first, or sizeHint would still give the
  // old height. The width is kept.
  layout()->activate();
  resize(width(), sizeHint().height());
}

void PreferencesPanelController::updateMicList() {
  fillList(micList_, devicesModel ? devicesModel->microphones : nullptr, "updateMicList()",
           "No microphones detected.", "av_settings_noMicrophone");
}

void PreferencesPanelController::updateSpeakerList() {
  fillList(speakerList_, devicesModel ? devicesModel->speakers : nullptr, "updateSpeakerList()",
           "No speakers detected.", "av_settings_noSpeakers");
}

// Finds the device behind the list's current text by name. An empty list, a missing model entry or
// a text that matches no device, such as the placeholder, gives nothing, and the callers then send
// no command.
std::optional<State::Devices::Device> PreferencesPanelController::chosen(
    QComboBox *list, const std::shared_ptr<const State::Devices::DeviceType> &devices) const {
  if (list->currentIndex() < 0 || !devices) return std::nullopt;
  const std::string title = list->currentText().toStdString();
  for (const State::Devices::Device &device : devices->devices)
    if (device.name == title) return device;
  return std::nullopt;
}

void PreferencesPanelController::cameraListChanged() {
  if (!devicesModel) return;
  std::optional<State::Devices::Device> device = chosen(cameraList_, devicesModel->cameras);
  if (!device) return;
  logInfo("SETTINGS", "cameraListChanged", "Switching to camera input " + device->name);
  // The old camera's last picture leaves the preview.
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::defaultQos), cameraPreviewLayer_,
      [id = device->uniqueId] { SelectCameraCommand(id).send(); }, [](VideoLayer &layer) { layer.slot()->clear(); });
}

void PreferencesPanelController::micListChanged() {
  if (!devicesModel) return;
  std::optional<State::Devices::Device> device = chosen(micList_, devicesModel->microphones);
  if (!device) return;
  logInfo("SETTINGS", "micListChanged", "Switching to microphone input " + device->name);
  sendFromWorker(SelectMicrophoneCommand(device->uniqueId), DispatchQos::defaultQos);
}

void PreferencesPanelController::speakerListChanged() {
  if (!devicesModel) return;
  std::optional<State::Devices::Device> device = chosen(speakerList_, devicesModel->speakers);
  if (!device) return;
  logInfo("SETTINGS", "speakerListChanged", "Switching to speaker " + device->name);
  sendFromWorker(SelectSpeakerCommand(device->uniqueId), DispatchQos::defaultQos);
}

// Reached when the user moves the knob; the value set by startMicMonitor is blocked from coming
// here.
void PreferencesPanelController::micLevelChanged() {
  const int gain = micLevelSlider_->value();
  logInfo("SETTINGS", "micLevelChanged", "Mic gain changed to " + std::to_string(gain));
  sendFromWorker(SetMicGainCommand(gain), DispatchQos::userInitiated);
}

void PreferencesPanelController::playTestSound() {
  seams_.beep();
}

void PreferencesPanelController::videoPermissionsPressed() {
  seams_.permissions->showSysPrefAlert(QZPermissions::MediaType::video);
}

// Turns the core's audio on, reads the gain and, when the answer is back, sets the knob and starts
// the meter's timer. The reading runs on a worker, so the window does not wait for it.
void PreferencesPanelController::startMicMonitor() {
  audioInitialised = true;
  // The counter is shared, so the closure can still compare it after the panel has gone. If the
  // window closes during the read, the number has moved on and the timer is not started for a
  // closed window.
  std::shared_ptr<std::atomic<uint64_t>> generation = generation_;
  const uint64_t now = generation->load();
  auto readGain = [read = seams_.levels] {
    // Comes before the read, so that the levels are asked for with audio already forced on.
    ForceAudioCommand(true).send();
    int32_t levels[3] = {0, 0, 0};
    read(levels);
    // Of the three levels, the third is the gain; updateAudioSample uses the second for the meter.
    return levels[2];
  };
  runOnWorkerThenOwner(globalQueue(DispatchQos::userInitiated), this, readGain,
                       [generation, now](PreferencesPanelController &self, int32_t gain) {
                         if (generation->load() != now) return;
                         // Set without a gain command of its own: the core gave this value.
                         QSignalBlocker quiet(self.micLevelSlider_);
                         self.micLevelSlider_->setValue(gain);
                         self.meterTimer_.start();
                       });
}

void PreferencesPanelController::updateAudioSample() {
  std::shared_ptr<std::atomic<uint64_t>> generation = generation_;
  const uint64_t now = generation->load();
  // The closure takes a copy of the reading function and calls the static meterValue, so the
  // worker touches nothing of the panel.
  auto readMeter = [read = seams_.levels] {
    int32_t levels[3] = {0, 0, 0};
    read(levels);
    return meterValue(levels[1]);
  };
  runOnWorkerThenOwner(globalQueue(DispatchQos::defaultQos), this, readMeter,
                       [generation, now](PreferencesPanelController &self, double value) {
                         // A reading started before the window closed is dropped, even if the
                         // window has been opened again by then: with `now` at 1, closing makes it
                         // 2 and reopening 3.
                         if (generation->load() == now) self.discreteMicLevel_->setValue(value);
                       });
}

void PreferencesPanelController::startPreview() {
  videoInitialised = true;
  // One acquire for each release: the flag keeps a repeated start from taking the engine's preview
  // twice, and windowWillClose clears it.
  if (!previewHeld_) {
    previewHeld_ = true;
    seams_.preview->acquire();
  }
  selfPlayer_->start();
}

// Brings the two warning buttons in line with the model's error. At most one is shown, since
// showing one hides the other; for `unchanged` neither is touched.
void PreferencesPanelController::updateErrors() {
  if (!audioModel) return;
  switch (warningFor(audioModel->error)) {
    case Warning::microphone:
      micErrorButton_->show();
      speakerErrorButton_->hide();
      // The action is bound weakly to the panel. The popover looks up the error at the click, so
      // the button does not carry the code itself.
      micErrorButton_->action = weakAction(this, &PreferencesPanelController::showMicError);
      break;
    case Warning::speaker:
      speakerErrorButton_->show();
      micErrorButton_->hide();
      speakerErrorButton_->action = weakAction(this, &PreferencesPanelController::showSpeakerError);
      break;
    case Warning::unchanged:
      break;
    case Warning::none:
      micErrorButton_->hide();
      speakerErrorButton_->hide();
      break;
  }
}

void PreferencesPanelController::showMicError() { showAudioErrorPopover(micErrorButton_); }
void PreferencesPanelController::showSpeakerError() { showAudioErrorPopover(speakerErrorButton_); }

// Opens a small popup under the button with the title and, if there is one, the text for the
// current error. An older popup is closed first; if the error has gone or has no title, none
// replaces it.
void PreferencesPanelController::showAudioErrorPopover(BoxButton *at) {
  if (audioErrorPopover_) audioErrorPopover_->close();
  if (!audioModel || !audioModel->error) return;
  auto [titleKey, textKey] = warningKeys(*audioModel->error);
  if (titleKey.isEmpty()) return;
  auto *popup = new QWidget(this, Qt::Popup);
  popup->setObjectName(QStringLiteral("audioErrorPopover"));
  // The popup deletes itself when it closes, for instance on a click outside.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(popup);
  auto *title = new QLabel(l10n::localized(titleKey), popup);
  title->setObjectName(QStringLiteral("title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  if (textKey) {
    auto *text = new QLabel(l10n::localized(*textKey), popup);
    text->setObjectName(QStringLiteral("text"));
    text->setWordWrap(true);
    layout->addWidget(text);
  }
  popup->adjustSize();
  // The button's lower left corner in screen coordinates, since a popup is a window of its own.
  // adjustSize has already given it its size.
  popup->move(at->mapToGlobal(QPoint(0, at->height())));
  popup->show();
  audioErrorPopover_ = popup;
}

void PreferencesPanelController::closeEvent(QCloseEvent *event) {
  // Closing a window that is already hidden must not stop things twice. The base class comes
  // after, while the window still counts as visible here.
  if (isVisible()) windowWillClose();
  QWidget::closeEvent(event);
}

void PreferencesPanelController::windowWillClose() {
  // The timer stops first so that no new reading begins; raising the generation then invalidates
  // those already on a worker.
  meterTimer_.stop();
  generation_->fetch_add(1);
  selfPlayer_->stop();
  // The preview is given back only if this window took it, which it does not when the camera was
  // not allowed.
  if (videoInitialised && previewHeld_) {
    previewHeld_ = false;
    seams_.preview->release();
  }
  // Undoes the forced audio of startMicMonitor. It goes through a worker and uses nothing of the
  // panel, so it can finish after the destructor.
  if (audioInitialised) sendFromWorker(ForceAudioCommand(false), DispatchQos::userInitiated);
}
