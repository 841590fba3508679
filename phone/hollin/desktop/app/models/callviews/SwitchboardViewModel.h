#pragma once
// The one coordinator of calls in the user interface: a view model per
// ordinary call, consultation calls paired with their main calls, the one
// call window lent to the call that owns it, and the gate every outgoing
// call passes before its command reaches the core.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/models/callviews/CallCommandSender.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/models/callviews/GateClock.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"

class SubscriptionsViewModel;

// What a test puts in place of the core, the clock, the alerts, the
// settings window, the microphone's permission and the call windows; the
// program's edge sets the alerts, the settings window, the permissions and
// the call screens.
struct SwitchboardSeams {
  std::shared_ptr<CallCommandSender> sender = std::make_shared<CallCommandSender>();
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  // None: the desktop's.
  std::shared_ptr<QZPermissions> permissions;
  DeviceWarningRunner runWarning;
  // Tells the user the core refused to start a call.
  CallRefusalHandler showRefusal;
  std::function<void()> showPreferences;
  // Empty: silent windows.
  CallWindowMakers windows;
};

class SwitchboardViewModel : public std::enable_shared_from_this<SwitchboardViewModel> {
 public:
  using Seams = SwitchboardSeams;

  static std::shared_ptr<SwitchboardViewModel> create(std::shared_ptr<CallModel> model, Seams seams = {});
  ~SwitchboardViewModel();

  bool initialised = true;
  std::shared_ptr<CallModel> model;
  std::shared_ptr<VideoModel> videoModel;
  std::shared_ptr<DevicesModel> devicesModel;
  std::weak_ptr<SubscriptionsViewModel> subscriptionsViewModel;
  std::map<uint32_t, std::shared_ptr<CallViewModel>> callViewModels;
  std::map<uint32_t, uint32_t> knownConsultationCalls;
  std::shared_ptr<CallWindowProtocol> callWindow;
  struct Awaiting {
    uint32_t id;
    std::shared_ptr<const EcapiCommand> command;
  };
  std::optional<Awaiting> awaitingConsultationCall;

  const std::optional<uint32_t> &callWindowOwner() const { return callWindowOwner_; }
  void setCallWindowOwner(std::optional<uint32_t> owner);
  std::shared_ptr<CallViewModel> activeCallViewModel() const;

  void modelChanged(CallModel::CallProperties property);
  void sendWhenConsultationCallKnown(uint32_t parentId, const EcapiCommand &command);
  void hangupActiveCallAndAnswer(uint32_t callId);

  // The call-start gate.
  const std::shared_ptr<AudioModel> &audioModel() const { return audioModel_; }
  void setAudioModel(std::shared_ptr<AudioModel> audio);
  void canInitiateCall(const EcapiCommand &command);
  bool waitingForAudioError() const { return waitingForAudioError_; }
  // Every dial past its checks goes here, so that whatever the core refuses
  // reaches the user in its own words: no call will show to say otherwise.
  void startCall(const EcapiCommand &command);

  CallCommandSender &sender() { return *seams_.sender; }
  // Opens the audio and video preferences.
  void showPreferences() {
    if (seams_.showPreferences) seams_.showPreferences();
  }

 private:
  explicit SwitchboardViewModel(std::shared_ptr<CallModel> model, Seams seams);
  void updateConsultation(const std::shared_ptr<const CallInfo> &c);
  void addCallViewModel(const std::shared_ptr<const CallInfo> &c);
  void cleanUp();
  void clearConsultation(uint32_t mainId);
  void startAudioCheck(std::shared_ptr<const EcapiCommand> command);
  void checkForAudioErrors(std::shared_ptr<const EcapiCommand> command);
  void handleAudioError(uint32_t error, const std::shared_ptr<const EcapiCommand> &command);
  void audioErrorChanged();

  Seams seams_;
  std::optional<uint32_t> callWindowOwner_;
  std::shared_ptr<AudioModel> audioModel_;
  ObserverToken audioErrorObserver_;
  // The gate's wait: the audio error as the main queue last took it, read
  // by the background check under the lock, so the check never reads the
  // model the main queue writes.
  std::mutex audioErrorLock_;
  std::condition_variable audioErrorValidCond_;
  std::optional<uint32_t> audioError_;
  std::atomic<bool> waitingForAudioError_{false};
};
