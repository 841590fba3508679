/*
 * Passes both ways of starting a call on to the shared CallHelper, through one object without
 * state that callHelper() makes on first use and hands out by reference.
 */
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

}  // namespace

MeetingCalls &MeetingCalls::callHelper() {
  static CallHelperCalls helper;
  return helper;
}
