/*
 * Offers two buttons side by side, each acting through the view model and then closing the
 * popover. Ending sends a conference command through the switchboard's sender, while leaving is a
 * hang-up asked of the view model. The view model and popover are held weakly, so either may be
 * gone by the time of a click; the missing one is skipped and the other step still runs.
 */
#include "phone/hollin/desktop/app/view/calling/LeaveMeetingPopoverController.h"

#include <QHBoxLayout>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"


LeaveMeetingPopoverController::LeaveMeetingPopoverController(QWidget *parent)
    : QWidget(parent),
      endMeetingButton(textBoxButton(l10n::localized("call_endMeeting_button"), QColor(200, 40, 40), "endMeetingButton", this)),
      leaveMeetingButton(
          textBoxButton(l10n::localized("call_leaveMeeting_button"), QColor(80, 80, 80), "leaveMeetingButton", this)) {
  setObjectName("leaveMeeting");
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(endMeetingButton);
  layout->addWidget(leaveMeetingButton);
  endMeetingButton->action = weakAction(this, &LeaveMeetingPopoverController::endMeeting);
  leaveMeetingButton->action = weakAction(this, &LeaveMeetingPopoverController::leaveMeeting);
}

// The switchboard is itself held weakly by the view model, so both locks must succeed before the
// command is sent.
void LeaveMeetingPopoverController::endMeeting() {
  if (std::shared_ptr<CallViewModel> vm = viewModel.lock())
    if (std::shared_ptr<SwitchboardViewModel> board = vm->switchboard.lock())
      board->sender().sendAsync(EndConferenceCommand());
  if (popover) popover->close();
}

void LeaveMeetingPopoverController::leaveMeeting() {
  if (std::shared_ptr<CallViewModel> vm = viewModel.lock()) vm->hangupAllCalls();
  if (popover) popover->close();
}
