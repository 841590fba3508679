/*
 * Forwards the header's two kinds of call to the shared call helper, where the argument types
 * separate a member call from a conference.
 */
#include "phone/hollin/desktop/app/topbar/TopbarCallStarter.h"

#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"

void TopbarCallStarter::callMember(const std::string &convid, uint32_t memberIndex, bool audioOnly) {
  CallHelper::shared().initiateCall(convid, memberIndex, audioOnly);
}

void TopbarCallStarter::callConference(uint32_t conferenceId, bool audioOnly) {
  CallHelper::shared().initiateCall(conferenceId, audioOnly);
}
