#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"

#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"

namespace {

class CallHelperCalls : public MeetingCalls {
 public:
  void initiateCall(uint32_t conferenceId, bool audioOnly) override {
    CallHelper::shared().initiateCall(conferenceId, audioOnly);
  }
  void initiateCall(const std::string &dialString, bool audioOnly) override {
    CallHelper::shared().initiateCallToDialString(dialString, audioOnly);
  }
};

MeetingCalls *replacement = nullptr;

}  // namespace

MeetingCalls &MeetingCalls::shared() {
  static CallHelperCalls helper;
  return replacement ? *replacement : helper;
}

void MeetingCalls::setShared(MeetingCalls *calls) { replacement = calls; }
