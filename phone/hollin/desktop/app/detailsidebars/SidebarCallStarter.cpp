#include "phone/hollin/desktop/app/detailsidebars/SidebarCallStarter.h"

#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"

void SidebarCallStarter::callMember(const std::string &convid, int64_t memberIndex, const std::string &,
                                    bool audioOnly) {
  CallHelper::shared().initiateCall(convid, static_cast<uint32_t>(memberIndex), audioOnly);
}

void SidebarCallStarter::callNumber(const UserNumber &number, bool audioOnly) {
  CallHelper::shared().initiateCall(number, audioOnly);
}
