// The pane's audio and camera warnings: the speaker-muted box, the badge
// on the microphone button, the warning pop-ups and the preferences
// window for missing or broken devices.
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/AudioWarningController.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

namespace {
// Under its button, keeping the pointer and the keyboard where they are;
// beside the other warning when both are up, never over it.
void showWarning(PopoverWindow *warning, QWidget *anchor, PopoverWindow *other) {
  warning->setBehaviour(PopoverWindow::Behaviour::semitransient);
  // Shown before the overlap is measured, because the frame is compared at the place the pop-up
  // really took.
  warning->showRelativeTo(anchor, anchor->rect(), PopoverWindow::Edge::below);
  if (!other || !other->isVisible()) return;
  const QRect both = warning->frameGeometry().intersected(other->frameGeometry());
  if (both.isEmpty()) return;
  // An overlap 101 wide plus a gap of 8 makes 109: one pop-up moves 54 and the other 55 the
  // opposite way. Taking the rest as apart - half keeps the sum exact for odd numbers.
  const int apart = both.width() + 8;
  const bool left = warning->frameGeometry().center().x() < other->frameGeometry().center().x();
  const int half = apart / 2;
  warning->move(warning->pos() + QPoint(left ? -half : half, 0));
  other->move(other->pos() + QPoint(left ? apart - half : half - apart, 0));
  for (PopoverWindow *p : {warning, other}) p->update();
}
}  // namespace

// Everything is set from the code given, so a code that matches none of the tests also clears the
// box and the badge. The layout comes last, once the box is shown or hidden.
void CallMainContentController::applyAudioError(uint32_t error) {
  speakerMutedBox->setVisible(error == 7);
  showAudioErrorPopover(error);
  updateAudioErrorBadge(error);
  openPreferencesIfNeeded(error);
  placeChildren();
}

std::function<void()> CallMainContentController::preferencesOpener() {
  // The pop-up may call back after this pane is gone; the guarded pointer then reads null. The
  // switchboard is looked up at that moment too, not stored.
  QPointer<CallMainContentController> self(this);
  return [self] {
    if (!self) return;
    if (std::shared_ptr<SwitchboardViewModel> b = self->board()) b->showPreferences();
  };
}

bool CallMainContentController::warningsBelong(bool connectedOnly) const {
  const QWidget *w = window();
  std::shared_ptr<CallViewModel> vm = model();
  // window() returns the widget itself when it has no parent window, so w == this means the pane
  // is not inside a call window.
  if (!w || w == this || !w->isVisible() || !vm) return false;
  const uint32_t s = vm->callInfo->state;
  // The strict form wants a connected call, running or held; the loose one also accepts a call
  // still being set up.
  if (connectedOnly) return s == CallState::inCall || s == CallState::held;
  return s != CallState::ringing && s != CallState::ended;
}

void CallMainContentController::showAudioErrorPopover(uint32_t error) {
  if (audioErrorPopover) {
    audioErrorPopover->close();
    audioErrorPopover->deleteLater();
  }
  // Created for every code but shown only for 8 and 9, so a pop-up that exists is not necessarily
  // visible. showPendingAudioWarning() tests isVisible() for that reason.
  audioErrorPopover = AudioWarningController::popover(error, true, preferencesOpener(), this);
  // What the microphone picks up matters once someone hears it.
  if ((error == 8 || error == 9) && warningsBelong(true))
    showWarning(audioErrorPopover, muteButton, cameraErrorPopover);
}

// An error reported before the window was on screen failed warningsBelong(), so viewDidAppear()
// tries again through here. A warning already showing is left alone.
void CallMainContentController::showPendingAudioWarning() {
  std::shared_ptr<SwitchboardViewModel> b = board();
  if (!b || !b->audioModel() || !b->audioModel()->error) return;
  const uint32_t error = *b->audioModel()->error;
  if ((error == 8 || error == 9) && !(audioErrorPopover && audioErrorPopover->isVisible()))
    showAudioErrorPopover(error);
}

void CallMainContentController::updateAudioErrorBadge(uint32_t error) {
  // Code 9 gets both badge and pop-up, 8 only the pop-up, and 1 to 4 only the badge.
  audioErrorBadge->setVisible(error == 1 || error == 2 || error == 3 || error == 4 || error == 9);
  audioErrorBadge->raise();
}

void CallMainContentController::openPreferencesIfNeeded(uint32_t error) {
  std::shared_ptr<SwitchboardViewModel> b = board();
  if (!window()->isVisible() || !model() || !b) return;
  const bool micMuted = b->audioModel() && b->audioModel()->muted;
  // Codes 2, 3 and 4 open the preferences regardless; code 1 does so only with the microphone
  // unmuted. Without an audio model it counts as unmuted.
  if (error == 2 || error == 3 || error == 4 || (error == 1 && !micMuted)) b->showPreferences();
}

void CallMainContentController::speakerUnmuteButtonPressed() {
  if (std::shared_ptr<SwitchboardViewModel> b = board()) b->sender().sendAsync(SystemSpeakerMuteCommand(false));
}

void CallMainContentController::updateCameraError() {
  std::shared_ptr<SwitchboardViewModel> b = board();
  if (!model() || !b || !b->devicesModel) return;
  // The self view shows only what a camera gives.
  if (!b->devicesModel->cameras || b->devicesModel->cameras->devices.empty()) selfHadPicture_ = false;
  if (std::shared_ptr<CallViewModel> vm = model(); vm->callInfo->state == CallState::inCall && !vm->callInfo->audioOnly) {
    // Visibility is settled before placeChildren(), which then lays out what is left.
    selfView->setVisible(!cameraMuted() && !cameraMissing());
    placeChildren();
  }
  // An absent camera list is treated like an empty one: both go on to the warning.
  if (b->devicesModel->cameras && !b->devicesModel->cameras->devices.empty()) {
    if (cameraErrorPopover) cameraErrorPopover->close();
    return;
  }
  if (cameraErrorPopover) cameraErrorPopover->deleteLater();
  cameraErrorPopover = AudioWarningController::popover(
      l10n::localized("av_error_noCamera_title"), l10n::localized("av_error_noCamera_text"), preferencesOpener(), this);
  // The loose test is used here, so a missing camera is reported even before the other side has
  // answered, unlike the microphone warning.
  if (warningsBelong(false)) showWarning(cameraErrorPopover, videoMuteButton, audioErrorPopover);
}

// Closes without deleting, so a closed audio warning no longer counts as visible and
// showPendingAudioWarning() can bring it up again.
void CallMainContentController::closeWarnings() {
  for (PopoverWindow *p : {audioErrorPopover.data(), cameraErrorPopover.data()})
    if (p) p->close();
}
