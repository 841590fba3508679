#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"

CallHelper &CallHelper::shared() {
  static CallHelper *helper = new CallHelper;
  return *helper;
}

void CallHelper::initiateCall(uint32_t conferenceId, bool audioOnly) {
  logInfo("VIEWMODEL", "initiateCall(conferenceId:audioOnly:)",
          "Calling " + std::to_string(conferenceId) + " via Conference ID");
  if (!viewModel) {
    logError("VIEWMODEL", "initiateCall(conferenceId:audioOnly:)", "No switchboard: not signed in");
    return;
  }
  viewModel->canInitiateCall(CallCommand::toConference(conferenceId, audioOnly));
}

void CallHelper::initiateCall(const UserNumber &number, bool audioOnly) {
  logInfo("VIEWMODEL", "initiateCall(number:audioOnly:)", "Calling " + number.displayNumber + " via number object");
  if (!viewModel) {
    logError("VIEWMODEL", "initiateCall(number:audioOnly:)", "No switchboard: not signed in");
    return;
  }
  viewModel->canInitiateCall(CallCommand::toNumber(number, audioOnly));
}

void CallHelper::initiateCall(const std::string &convid, uint32_t memberIndex, bool audioOnly) {
  logInfo("VIEWMODEL", "initiateCall(convid:memberIndex:audioOnly:)",
          std::string(audioOnly ? "Voice" : "Video") + " calling member " + std::to_string(memberIndex) + " in " +
              convid);
  if (!viewModel) {
    logError("VIEWMODEL", "initiateCall(convid:memberIndex:audioOnly:)", "No switchboard: not signed in");
    return;
  }
  viewModel->canInitiateCall(DialMemberCommand(convid, memberIndex, audioOnly));
}
