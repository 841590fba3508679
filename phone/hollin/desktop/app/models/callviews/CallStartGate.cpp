// The call-start gate: every outgoing call is refused while another call
// is in progress, needs the microphone, and waits for the core's verdict
// on the audio devices (opened for the purpose) before it is dialled.
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

namespace {
constexpr const char *tag = "VIEWMODEL";
constexpr std::chrono::seconds audioErrorWait(60);
}  // namespace

// The old observer goes before the model is swapped. The new model's present error is copied at
// once, so a verdict it already holds counts without a further broadcast. A null model clears the
// error and leaves nothing observed.
void SwitchboardViewModel::setAudioModel(std::shared_ptr<AudioModel> audio) {
  audioErrorObserver_.reset();
  audioModel_ = std::move(audio);
  {
    std::lock_guard<std::mutex> lock(audioErrorLock_);
    audioError_ = audioModel_ ? audioModel_->error : std::nullopt;
  }
  if (!audioModel_) return;
  // A weak reference keeps the observer, which this object owns, from keeping the object alive in
  // turn.
  std::weak_ptr<SwitchboardViewModel> weak = weak_from_this();
  audioErrorObserver_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::audioErrorChanged().name(), nullptr, [weak](const Notification &) {
        if (std::shared_ptr<SwitchboardViewModel> self = weak.lock()) self->audioErrorChanged();
      });
}

// Copies the verdict under the lock and wakes the worker in checkForAudioErrors, which reads this
// copy and never the audio model itself.
void SwitchboardViewModel::audioErrorChanged() {
  std::lock_guard<std::mutex> lock(audioErrorLock_);
  audioError_ = audioModel_ ? audioModel_->error : std::nullopt;
  audioErrorValidCond_.notify_all();
}

void SwitchboardViewModel::canInitiateCall(const EcapiCommand &given) {
  const std::string fn = "canInitiateCall(then:)";
  // The command outlives this function through the permission question, the worker and the return
  // to the main queue, so a copy is shared along that path.
  std::shared_ptr<const EcapiCommand> command(given.clone());
  if (std::shared_ptr<CallViewModel> active = activeCallViewModel()) {
    // An ended call may still be the active one. It does not block a new call: it is hung up and
    // the start goes on without waiting for the hang-up's reply.
    if (active->callInfo->state != CallState::ended) {
      logInfo(tag, fn, "Not starting call, as there is currently an ongoing call.");
      callWindow->bringToFront();
      return;
    }
    logInfo(tag, fn, "Active call exists, but was ENDED. Hanging up ENDED call.");
    active->hangupAllCalls();
  }
  if (seams_.permissions->permissionStatus(QZPermissions::MediaType::audio) == "allow") {
    startAudioCheck(command);
    return;
  }
  std::weak_ptr<SwitchboardViewModel> weak = weak_from_this();
  seams_.permissions->canInitiateCall([weak, command, fn](bool granted) {
    if (!granted) {
      logError(tag, fn, "User denied permission to use microphone");
      return;
    }
    if (std::shared_ptr<SwitchboardViewModel> self = weak.lock()) self->startAudioCheck(command);
  });
}

void SwitchboardViewModel::startAudioCheck(std::shared_ptr<const EcapiCommand> command) {
  // Lets one check run at a time. A second start is dropped, not queued, until the flag is cleared
  // by the time-out or at the end of handleAudioError; that includes the time a device warning is
  // on screen.
  if (waitingForAudioError_.exchange(true)) return;
  // The strong reference keeps the switchboard alive while the worker waits, which can take up to
  // 60 seconds.
  std::shared_ptr<SwitchboardViewModel> self = shared_from_this();
  globalQueue(DispatchQos::userInitiated).async([self, command] { self->checkForAudioErrors(command); });
}

// Blocks its queue, so it must not run on the main queue: the broadcast handler that ends the wait
// could then not run.
void SwitchboardViewModel::checkForAudioErrors(std::shared_ptr<const EcapiCommand> command) {
  sender().send(ForceAudioCommand(true));
  GateClock &clock = *seams_.clock;
  // A fixed end time, so repeated wake-ups do not lengthen the wait.
  const GateClock::TimePoint deadline = clock.now() + audioErrorWait;
  std::optional<uint32_t> error;
  {
    // The loop tests whether a verdict is present, not its value: an error of 0 ends the wait, and
    // so does a verdict held from before. A wake-up without one waits again.
    std::unique_lock<std::mutex> lock(audioErrorLock_);
    while (!(error = audioError_) && clock.now() < deadline) clock.waitUntil(audioErrorValidCond_, lock, deadline);
  }
  // The lock is let go before the core is asked anything, so the main
  // queue's audio error handler never waits for the core's answer.
  if (!error) {
    logError(tag, "checkForAudioErrors(then:)", "Audio error wait timed out...");
    sender().send(ForceAudioCommand(false));
    waitingForAudioError_ = false;
    return;
  }
  // The forced audio is let go before the verdict is handled, so it is not held while a warning
  // waits for the user.
  sender().send(ForceAudioCommand(false));
  std::shared_ptr<SwitchboardViewModel> self = shared_from_this();
  const uint32_t e = *error;
  MainQueue::shared().async([self, e, command] { self->handleAudioError(e, command); });
}

void SwitchboardViewModel::handleAudioError(uint32_t error, const std::shared_ptr<const EcapiCommand> &command) {
  // A missing devices model or camera list counts as no cameras.
  const size_t cameras = devicesModel && devicesModel->cameras ? devicesModel->cameras->devices.size() : 0;
  std::optional<DeviceWarning> warning = DeviceWarning::forDevices(error, cameras);
  if (!warning) {
    startCall(*command);
    waitingForAudioError_ = false;
    return;
  }
  if (!seams_.runWarning) logError(tag, "handleAudioError", "No one shows the device warning; not starting the call");
  // With nobody to show the warning the answer is cancel, so the call is not dialled.
  const int response = seams_.runWarning ? seams_.runWarning(*warning) : int(DeviceWarning::cancel);
  if (response == DeviceWarning::settings) {
    if (seams_.showPreferences) seams_.showPreferences();
  } else if (response == DeviceWarning::ignore) {
    startCall(*command);
  }
  waitingForAudioError_ = false;
}

// The refusal is logged even if the switchboard has gone by then; showing it needs the switchboard
// and a showRefusal function.
void SwitchboardViewModel::startCall(const EcapiCommand &command) {
  std::weak_ptr<SwitchboardViewModel> weak = weak_from_this();
  sender().startCall(command, [weak](const std::string &text) {
    logError(tag, "startCall", "The core refused the call: " + text);
    std::shared_ptr<SwitchboardViewModel> self = weak.lock();
    if (self && self->seams_.showRefusal) self->seams_.showRefusal(text);
  });
}
