/*
 * Turns the different ways a screen can name whom to call into dial commands. The initiateCall
 * functions log the attempt and pass their command through handOver to the switchboard's
 * canInitiateCall, which decides whether it is dialled. Voicemail takes its own path and does not
 * need a switchboard.
 */
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"

namespace {

// The screens never start a call before sign-in stores the switchboard;
// should one try, it is logged and dropped rather than sent past the gate.
void handOver(const std::shared_ptr<SwitchboardViewModel> &board, const char *function, const std::string &message,
              const EcapiCommand &command) {
  logInfo("VIEWMODEL", function, message);
  if (!board) {
    logError("VIEWMODEL", function, "No switchboard: not signed in");
    return;
  }
  // The command is usually a temporary of the caller. canInitiateCall clones it before anything
  // waits, so a reference is enough.
  board->canInitiateCall(command);
}

}  // namespace

CallHelper &CallHelper::shared() {
  // Never deleted, so no destructor runs at process exit while something may still use the helper.
  static CallHelper *helper = new CallHelper;
  return *helper;
}

void CallHelper::initiateCall(uint32_t conferenceId, bool audioOnly) {
  handOver(viewModel, "initiateCall(conferenceId:audioOnly:)",
           "Calling " + std::to_string(conferenceId) + " via Conference ID",
           CallCommand::toConference(conferenceId, audioOnly));
}

void CallHelper::initiateCall(const UserNumber &number, bool audioOnly) {
  handOver(viewModel, "initiateCall(number:audioOnly:)", "Calling " + number.displayNumber + " via number object",
           CallCommand::toNumber(number, audioOnly));
}

// The member is named by position within the conversation; no number is looked up here.
void CallHelper::initiateCall(const std::string &convid, uint32_t memberIndex, bool audioOnly) {
  handOver(viewModel, "initiateCall(convid:memberIndex:audioOnly:)",
           std::string(audioOnly ? "Voice" : "Video") + " calling member " + std::to_string(memberIndex) + " in " +
               convid,
           DialMemberCommand(convid, memberIndex, audioOnly));
}

void CallHelper::initiateCallToUser(const std::string &userUid, bool audioOnly) {
  handOver(viewModel, "initiateCall(userUid:audioOnly:)", "Calling " + userUid + " via UserUid",
           CallCommand::toUser(userUid, audioOnly));
}

void CallHelper::initiateCallToDialString(const std::string &dialString, bool audioOnly) {
  handOver(viewModel, "initiateCall(dialString:audioOnly:)", "Calling " + dialString + " via dial string",
           CallCommand::toDialString(dialString, audioOnly));
}

// With a switchboard, voicemail uses its startCall, so a refusal by the core can still be shown.
// Without one the command is sent directly and its reply is dropped.
void CallHelper::callVoicemail() {
  logInfo("VIEWMODEL", "callVoicemail()", "Calling voicemail");
  // No ongoing-call, permission or audio check: voicemail goes at once.
  if (viewModel) viewModel->startCall(CallVoicemailCommand());
  else CallVoicemailCommand().sendAsync(DispatchQos::userInitiated);
}
