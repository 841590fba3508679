// The call pane's two bars: their buttons, sliding them away 2 s after the
// pointer rests, re-applying them to the call's state, and the microphone
// level meter in the mute button.
#include <QEasingCurve>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"
#include "phone/hollin/desktop/app/view/calling/LeaveMeetingPopoverController.h"
#include "phone/hollin/desktop/app/view/calling/MicLevel.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"

namespace {
constexpr const char *tag = "CALL";

// A press mask the button already has is kept, so a button may pass through here more than once.
void withMask(BoxButton *b) {
  b->setApplyMaskWhenPressed(true);
  if (!b->pressMask()) b->createMask(b->pressMaskColor());
}

// Stores both pictures for later toggles and also draws the one for the button's present state, so
// the label is right before the first click.
void pictures(BoxToggleButton *b, QLabel *image, const char *on, const char *off) {
  b->associatedImageView = image;
  b->imageOn = callImage(on);
  b->imageOff = callImage(off);
  showCallImage(image, b->state() ? on : off);
}

void texts(BoxToggleButton *b, QLabel *text, const char *on, const char *off) {
  b->associatedTextField = text;
  b->textOn = l10n::localized(on);
  b->textOff = l10n::localized(off);
  text->setText(b->state() ? *b->textOn : *b->textOff);
}
}  // namespace

// Wires the buttons to their handlers. The callbacks written out here hold the pane through a
// QPointer, so a click that arrives after the pane is gone does nothing. Where manualStateChange
// is set, the handler only asks for something and the state is set elsewhere: the share button's
// by screenShareLocal and screenShareEnded, the keypad button's cleared by keypadPopoverDidClose.
void CallMainContentController::setUpToolbarButtons() {
  hangupButton->action = weakAction(this, &CallMainContentController::hangup);
  withMask(hangupButton);
  videoMuteButton->action = nullptr;
  videoMuteButton->toggleAction = [self = QPointer<CallMainContentController>(this)](bool) {
    if (self) self->toggleVideoMute();
  };
  withMask(videoMuteButton);
  videoMuteButton->manualStateChange = true;
  videoMuteButton->setDisabledAlphaValue(0.3);
  pictures(videoMuteButton, videoMuteImage, "videoOffTint", "video");
  muteButton->toggleAction = [self = QPointer<CallMainContentController>(this)](bool) {
    if (self) self->toggleMute();
  };
  withMask(muteButton);
  muteButton->manualStateChange = true;
  muteButton->setDisabledAlphaValue(0.3);
  pictures(muteButton, muteImage, "micFullOffTint", "micFull");
  chatButton->toggleAction = [self = QPointer<CallMainContentController>(this)](bool on) {
    if (self && self->callViewController) self->callViewController->showChat(on);
  };
  chatButton->setDisabledAlphaValue(0.3);
  // A call whose conversation cannot be shown has no chat button: one that
  // opens nothing would leave the user guessing.
  chatButton->setHiddenWhenDisabled(true);
  addParticipantButton->action = [self = QPointer<CallMainContentController>(this)] {
    if (self && self->callViewController) self->callViewController->showAddParticipantSlideover();
  };
  withMask(addParticipantButton);
  addParticipantButton->setDisabledAlphaValue(0.3);
  participantsButton->toggleAction = [self = QPointer<CallMainContentController>(this)](bool on) {
    if (self && self->callViewController) self->callViewController->showParticipants(on);
  };
  screenShareButton->toggleAction = weakToggleAction(this, &CallMainContentController::toggleScreenShare);
  screenShareButton->manualStateChange = true;
  screenShareButton->disableButtonWhenLocked = false;
  screenShareButton->setDisabledAlphaValue(0.3);
  pictures(screenShareButton, screenShareImage, "screenshareStop", "screenshare");
  texts(screenShareButton, screenShareText, "call_shareScreen_stop_button", "call_shareScreen_button");
  transferCallButton->action = [self = QPointer<CallMainContentController>(this)] {
    if (self && self->callViewController) self->callViewController->showTransferSlideover();
  };
  withMask(transferCallButton);
  keypadButton->toggleAction = [self = QPointer<CallMainContentController>(this)](bool) {
    if (self) self->showKeypad();
  };
  keypadButton->manualStateChange = true;
  keypadButton->disableButtonWhenLocked = true;
  recordingButton->toggleAction = weakToggleAction(this, &CallMainContentController::toggleRecording);
  recordingButton->manualStateChange = true;
  recordingButton->setDisabledAlphaValue(0.3);
  pictures(recordingButton, recordingButtonImage, "record_end", "record_start");
  texts(recordingButton, recordingButtonText, "call_record_stop_button", "call_record_button");
  settingsButton->action = [self = QPointer<CallMainContentController>(this)] {
    if (!self) return;
    if (std::shared_ptr<SwitchboardViewModel> b = self->board()) b->showPreferences();
  };
  conferenceSettingsButton->toggleAction = weakToggleAction(this, &CallMainContentController::showConferenceSettings);
  fullscreenButton->toggleAction = weakToggleAction(this, &CallMainContentController::toggleFullScreen);
  pictures(fullscreenButton, fullscreenButtonImage, "fullscreen_end", "fullscreen_start");
  texts(fullscreenButton, fullscreenButtonText, "call_fullscreenExit_button", "call_fullscreen_button");
  leaveMeetingButton->action = weakAction(this, &CallMainContentController::showLeaveMeeting);

  // The look shared by the toggles in the list. It has to come before the colours set singly
  // below, which would otherwise be overwritten by this pair.
  for (BoxToggleButton *b : toolbarButtons) {
    withMask(b);
    b->toggleColors = ColourPair{QColor::fromRgbF(0, 127 / 255.0f, 199 / 255.0f, 0.15f), Qt::transparent};
  }
  screenShareButton->toggleColors = ColourPair{QColor::fromRgbF(1 / 255.0f, 147 / 255.0f, 0, 1), Qt::transparent};
  screenShareButton->toggleTextColors =
      ToggleTextColours{screenShareText, Qt::white, QColor::fromRgbF(46 / 255.0f, 44 / 255.0f, 46 / 255.0f)};
  recordingButton->toggleColors = ColourPair{Qt::transparent, Qt::transparent};
  fullscreenButton->toggleColors = ColourPair{Qt::transparent, Qt::transparent};
  // Each toggle is given the state it already has, last of all, once its colours, pictures and
  // texts are in place. No toggle changes sides here.
  for (BoxToggleButton *b : toolbarButtons) b->setState(b->state());
}

// Ends all calls through the model, not just the one whose id is logged. Without a model the click
// has no effect.
void CallMainContentController::hangup() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  logInfo(tag, "hangup()", "Call " + std::to_string(vm->callInfo->id) + " hanging up");
  vm->hangupAllCalls();
}

// Only sends a request; the button's own state is left alone, as its manualStateChange expects.
void CallMainContentController::toggleVideoMute() {
  // Without a camera there is nothing to turn on: the user is told so.
  if (cameraMissing()) {
    updateCameraError();
    return;
  }
  if (std::shared_ptr<SwitchboardViewModel> b = board()) b->sender().sendAsync(ToggleVideoMuteCommand());
}

// Lifts a system-wide microphone mute first, then decides separately about the call's own mute. It
// does nothing until the switchboard has an audio model.
void CallMainContentController::toggleMute() {
  std::shared_ptr<SwitchboardViewModel> b = board();
  if (!b || !b->audioModel()) return;
  const AudioModel &audio = *b->audioModel();
  if (audio.systemMuted) b->sender().sendAsync(SystemMicMuteCommand(false));
  // A mute command goes out only while the two flags agree, and asks for the opposite of both:
  // false and false sends true, true and true sends false. While they differ, none is sent.
  if (audio.deviceMuted == audio.muted) b->sender().sendAsync(SetAudioMuteCommand(!audio.deviceMuted));
}

void CallMainContentController::toggleScreenShare(bool on) {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  if (on) {
    // hideToolbars refuses while this is set, so the bars stay up while the share chooser is open.
    // Nothing in this method clears it again.
    vm->callToolbarsAreLocked = true;
    screenShareViewController->viewModel = vm;
    screenShareViewController->open();
  } else if (std::shared_ptr<SwitchboardViewModel> b = board()) {
    b->sender().sendAsync(CancelSharingCommand(vm->callInfo->id));
  }
}

void CallMainContentController::showKeypad() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!callViewController || !vm) return;
  // Holds the bars up under the popover, which is anchored to a button in them.
  // keypadPopoverDidClose releases the lock.
  vm->callToolbarsAreLocked = true;
  keypadPopover->showRelativeTo(keypadButton, keypadButton->rect().translated(0, 10), PopoverWindow::Edge::below);
}

void CallMainContentController::toggleRecording(bool on) {
  std::shared_ptr<CallViewModel> vm = model();
  std::shared_ptr<SwitchboardViewModel> b = board();
  if (!vm || !b) return;
  if (on) b->sender().send(StartRecordingCommand(vm->callInfo->id));
  else b->sender().send(StopRecordingCommand(vm->callInfo->id));
}

void CallMainContentController::showConferenceSettings(bool) {
  logInfo(tag, "showConferenceSettings(state:)", "Showing conference settings menu");
  // Queued, so the menu opens on a later turn of the event loop, after the button has finished
  // handling its click. With the pane as context object, Qt drops the call if the pane is
  // destroyed first.
  QMetaObject::invokeMethod(this, [this] { popUpConferenceSettingsMenu(); }, Qt::QueuedConnection);
}

void CallMainContentController::popUpConferenceSettingsMenu() {
  // popup() takes screen coordinates; the menu's top left corner lands at the lower left corner of
  // the right-hand button group.
  conferenceSettingsMenu->popup(rightStackView->mapToGlobal(QPoint(0, rightStackView->height())));
}

// The argument is ignored: the direction comes from whether the window is full screen now, so a
// button out of step with the window still does the sensible switch.
void CallMainContentController::toggleFullScreen(bool) {
  logInfo(tag, "toggleFullScreen(state:)", "Toggling full screen");
  toggleWindowFullScreen();
  // The window changes size under the pointer, so the old answer may no longer hold. Left true,
  // the flag would make hideToolbars refuse until the pointer next left the area.
  mouseInTrackingArea = false;
}

void CallMainContentController::toggleWindowFullScreen() {
  QWidget *w = window();
  // A pane without a parent is its own window; it is not switched to full screen by itself.
  if (!w || w == this) return;
  if (w->isFullScreen()) w->showNormal();
  else w->showFullScreen();
}

void CallMainContentController::showLeaveMeeting() {
  auto *content = new LeaveMeetingPopoverController;
  auto *pop = new PopoverWindow(content, this);
  pop->setObjectName("leaveMeetingPopover");
  // A new popover is built for each click and deletes itself on closing. leaveMeetingPopover is a
  // QPointer, so it then becomes null instead of dangling.
  pop->setAttribute(Qt::WA_DeleteOnClose);
  content->popover = pop;
  content->viewModel = viewModel;
  leaveMeetingPopover = pop;
  pop->showRelativeTo(leaveMeetingButton, leaveMeetingButton->rect(), PopoverWindow::Edge::above);
}

void CallMainContentController::menuDidClose() {
  logInfo(tag, "menuDidClose", "Conference settings menu closed");
  conferenceSettingsButton->setState(false);
}

void CallMainContentController::keypadPopoverDidClose() {
  // Gives back the lock showKeypad took; with it still set, the hide started below would be
  // refused again.
  if (std::shared_ptr<CallViewModel> vm = model()) vm->callToolbarsAreLocked = false;
  keypadButton->setState(false);
  // The hide refused while the keypad held the bars comes again, so the
  // bars do not stay up for good once it has closed.
  if (toolbarIsShown) delayedHideToolbars();
}

void CallMainContentController::showCameraPermissionAlert() {
  permissions_->showSysPrefAlert(QZPermissions::MediaType::video);
}

bool CallMainContentController::barsMoving() const {
  return barAnimation_ && barAnimation_->state() == QAbstractAnimation::Running;
}

// Slides both bars together to the given offsets in 200 ms. The group deletes itself when it
// stops, and the QPointer barAnimation_ turns null with it, which is why barsMoving tests the
// pointer first.
void CallMainContentController::animateBars(int top, int bottom) {
  // Two groups running at once would write the same two properties against each other.
  if (barAnimation_) barAnimation_->stop();
  auto *group = new QParallelAnimationGroup(this);
  for (auto [property, value] : {std::pair<const char *, int>{"topBarConstraint", top}, {"bottomBarConstraint", bottom}}) {
    auto *a = new QPropertyAnimation(this, property, group);
    a->setDuration(200);
    a->setEasingCurve(QEasingCurve::OutQuad);
    // No start value is given, so Qt starts from the property's present value. A slide interrupted
    // halfway therefore turns back from where it is, without a jump.
    a->setEndValue(value);
    group->addAnimation(a);
  }
  barAnimation_ = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Works only for a connected call. Every call that gets past that check restarts the hide timer,
// even when the bars are already in place, so steady pointer movement keeps them up.
void CallMainContentController::showToolbars() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm || !vm->isConnected()) return;
  // A slide-in under way is left to finish: begun anew on every pointer
  // move it would only creep towards its end. A slide-out turns back.
  const bool slidingIn = toolbarIsShown && barsMoving();
  // With the bars hidden, the first move starts the slide; moves during it find slidingIn true,
  // and moves after it find both offsets at 0, so these only restart the timer. During a slide-out
  // toolbarIsShown is already false, so a new slide begins.
  if (!slidingIn && (!toolbarIsShown || topBarConstraint_ != 0 || bottomBarConstraint_ != 0)) {
    toolbarIsShown = true;
    animateBars(0, 0);
  }
  delayedHideToolbars();
}

// Starting a running QTimer begins its interval anew, so the hide is counted from the latest call.
void CallMainContentController::delayedHideToolbars() { hideActionBarWorkItem.start(); }

// Refuses while the call is on hold, the pointer is in the tracking area or something has locked
// the bars. A refusal does not restart the timer, so whoever ends such a condition has to ask
// again, as mouseExited and keypadPopoverDidClose do.
void CallMainContentController::hideToolbars() {
  std::shared_ptr<CallViewModel> vm = model();
  if ((callViewController && callViewController->onHold) || mouseInTrackingArea || (vm && vm->callToolbarsAreLocked))
    return;
  toolbarIsShown = false;
  // Negative offsets push the bars out past their edges, the lower one 12 pixels further than its
  // height. Bars 60 and 80 pixels high go to -60 and -92.
  animateBars(-topBar->height(), -bottomBar->height() - 12);
}

void CallMainContentController::mouseMoved() { showToolbars(); }

void CallMainContentController::mouseEntered() {
  // Set before the bars are shown: showToolbars starts the hide timer all the same, and this flag
  // is what makes that hide refuse while the pointer stays.
  mouseInTrackingArea = true;
  showToolbars();
}

void CallMainContentController::mouseExited() {
  mouseInTrackingArea = false;
  delayedHideToolbars();
}

// Applies the call's state to the bars in three steps: what holds for every state, then the
// on-hold look, then the full set of buttons for a call that is up. In other states the single
// buttons keep the visibility they had, apart from the settings button.
void CallMainContentController::updateToolbarState() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  const uint32_t state = vm->callInfo->state;
  const bool onHold = callViewController && callViewController->onHold;
  logInfo(tag, "updateToolbarState()", "Switching toolbar state to " + callStateText(state));
  topBar->setVisible(vm->isConnected());
  // isVisibleTo asks whether the bar would show if the pane did. isVisible would be false while
  // the window is still off the screen, and the shadow would stay hidden.
  topBarShadow->setVisible(topBar->isVisibleTo(this));
  bottomBar->setVisible(!(onHold || state == CallState::ended));
  onHoldBox->setVisible(onHold);
  settingsButton->setVisible(!onHold);
  if (onHold) {
    // The bars come in and then stay, since hideToolbars refuses during a hold. The buttons hidden
    // here return through the in-call part below once the hold is over.
    showToolbars();
    for (BoxToggleButton *b : toolbarButtons) b->hide();
    addParticipantButton->hide();
    transferCallButton->hide();
    return;
  }
  if (state != CallState::inCall) return;
  const bool conf = vm->callInfo->isConference;
  for (QWidget *w : {static_cast<QWidget *>(screenShareButton), static_cast<QWidget *>(settingsButton),
                     static_cast<QWidget *>(fullscreenButton), static_cast<QWidget *>(chatButton), bottomBar})
    w->show();
  // A conference trades transfer, add participant and keypad for the participant list, recording
  // and the conference settings menu; a call between two has it the other way round.
  transferCallButton->setVisible(!conf);
  addParticipantButton->setVisible(!conf);
  keypadButton->setVisible(!conf);
  participantsButton->setVisible(conf);
  recordingButton->setVisible(conf);
  conferenceSettingsButton->setVisible(conf);
}

void CallMainContentController::startMicLevelUpdates() {
  // An earlier worker must be joined first: assigning to a std::thread that is still joinable ends
  // the program.
  stopMicLevelUpdates();
  std::lock_guard<std::mutex> l(meterLock_);
  meterRunning_ = true;
  meter_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(meterLock_);
    while (meterRunning_) {
      // Waits 100 ms between steps, but wakes at once when asked to stop; the predicate keeps a
      // spurious wake-up from counting as either.
      if (meterWake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !meterRunning_; })) break;
      // The step runs without the lock, so a slow reading of the levels does not hold up a caller
      // that wants to clear the flag.
      lock.unlock();
      updateMicLevel();
      lock.lock();
    }
  });
}

// Once this returns, no worker touches the pane any more, though an image update already queued
// may still run. It can be called when no worker runs, but not from the worker itself, which
// cannot join itself.
void CallMainContentController::stopMicLevelUpdates() {
  {
    // Held only for the flag. The worker needs this lock to leave its loop, so joining with it
    // held would deadlock.
    std::lock_guard<std::mutex> l(meterLock_);
    meterRunning_ = false;
  }
  meterWake_.notify_all();
  if (meter_.joinable()) meter_.join();
}

// Runs on the meter's worker thread, so it must not touch widgets; the picture is changed through
// a call queued to the pane's own thread.
void CallMainContentController::updateMicLevel() {
  // Each step reads the levels, muted or not: the reading is the one sign
  // that a step ran.
  int32_t levels[3] = {-100, -100, -100};
  audioLevels_(levels);
  if (micMuted_) return;
  const int percent = micLevelPercent(levels[1]);
  // exchange stores the new value and returns the old in one step, so two readings in a row that
  // both give 40 queue a single repaint.
  if (percent == currentMicLevel.exchange(percent)) return;
  QMetaObject::invokeMethod(this, [this, percent] { setMicLevelImage(percent); }, Qt::QueuedConnection);
}

void CallMainContentController::setMicLevelImage(int percent) {
  // Asked again because the microphone may have been muted between the queueing and now; the level
  // picture would then cover the muted one.
  if (micMuted_) return;
  showCallImage(muteImage, "MicLevel" + QString::number(percent));
}
