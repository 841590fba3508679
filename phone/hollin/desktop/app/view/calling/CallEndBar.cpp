// The pane's ended display and the call-end bar: call again, open the
// call's conversation, close.
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
constexpr const char *tag = "CALL";
}

// Only connects the buttons; showCallEnded decides which of them can be seen.
void CallMainContentController::setupCallEndBar() {
  callEndCallAgainButton->action = weakAction(this, &CallMainContentController::callEndCallAgain);
  callEndMessageButton->action = weakAction(this, &CallMainContentController::callEndOpenMessages);
  callEndCloseButton->action = weakAction(this, &CallMainContentController::callEndClose);
}

// Switches the whole pane to its ended state, or does nothing when the view model is gone. The
// general updates run first, and the bars, videos and status text are hidden after them.
void CallMainContentController::showCallEnded() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  updateToolbarState();
  callUpdate();
  const CallInfo &info = *vm->callInfo;
  vm->callToolbarsAreLocked = true;
  topBar->hide();
  topBarShadow->hide();
  // Calling again needs a number and opening messages needs a chat; the handlers below test the
  // same conditions once more.
  callEndCallAgainButton->setVisible(info.number.has_value());
  callEndMessageButton->setVisible(vm->associatedChat().has_value());
  speakerMutedBox->hide();
  closeWarnings();
  showCaller(info);
  callEndedText->setText(l10n::callFailedReason(info.endState));
  if (screenShareViewController->isVisible()) screenShareViewController->reject();
  videoView->hide();
  selfView->hide();
  shareView->hide();
  // The players are stopped as well as their views hidden, so none keeps running out of sight.
  stopIfRunning(videoPlayer);
  stopIfRunning(selfPlayer);
  stopIfRunning(sharePlayer);
  videoViewMask->hide();
  callInformationBox->show();
  callEndBar->show();
  callStatusText->hide();
  callEndedText->show();
  stopMicLevelUpdates();
  // Comes last because the changes of visibility above decide what has to be placed.
  placeChildren();
}

// Calls the same number with the same kind of call, so a voice call is repeated as voice. Without
// a number it only logs, but the window still closes.
void CallMainContentController::callEndCallAgain() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  if (vm->callInfo->number) {
    CallHelper::shared().initiateCallToDialString(*vm->callInfo->number, vm->callInfo->audioOnly);
    logError(tag, "callEndCallAgain()", "CALLEND: Success");
  } else {
    logError(tag, "callEndCallAgain()", "CALLEND: Failed to call back, no number to dial");
  }
  vm->hangupAllCalls();
  // `window()` returns the pane itself when it has no enclosing window; in that case nothing is
  // closed.
  if (QWidget *w = window(); w && w != this) w->close();
}

// Without a chat it returns early and leaves the window open, unlike callEndCallAgain without a
// number. The request to switch is sent before the calls are hung up and the window closes.
void CallMainContentController::callEndOpenMessages() {
  std::shared_ptr<CallViewModel> vm = model();
  if (!vm) return;
  if (!vm->associatedChat()) {
    logError(tag, "callEndOpenMessages()", "Could not open messages, as associated chat does not exist");
    return;
  }
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = *vm->associatedChat()});
  vm->hangupAllCalls();
  if (QWidget *w = window(); w && w != this) w->close();
}

// Closes the window even when the view model is gone, so the user can still leave the ended
// display.
void CallMainContentController::callEndClose() {
  if (std::shared_ptr<CallViewModel> vm = model()) vm->hangupAllCalls();
  if (QWidget *w = window(); w && w != this) w->close();
}
