#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"

namespace {

class CallHelperCalls : public MeetingCalls {
 public:
  void initiateCall(uint32_t conferenceId, bool audioOnly) override {
    CallHelper::shared().initiateCall(conferenceId, audioOnly);
  }
  // The call helper has no dial-string entry yet; this one follows its
  // conference-id entry.
  void initiateCall(const std::string &dialString, bool audioOnly) override {
    logInfo("VIEWMODEL", "initiateCall(dialString:audioOnly:)", "Calling " + dialString + " via dial string");
    auto &board = CallHelper::shared().viewModel;
    if (!board) {
      logError("VIEWMODEL", "initiateCall(dialString:audioOnly:)", "No switchboard: not signed in");
      return;
    }
    board->canInitiateCall(CallCommand::toDialString(dialString, audioOnly));
  }
};

MeetingCalls *replacement = nullptr;

}  // namespace

MeetingCalls &MeetingCalls::shared() {
  static CallHelperCalls helper;
  return replacement ? *replacement : helper;
}

void MeetingCalls::setShared(MeetingCalls *calls) { replacement = calls; }
