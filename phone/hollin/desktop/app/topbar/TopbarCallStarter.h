#pragma once
// The header's calls go where every call starts: the call helper, whose
// switchboard checks the devices and refuses while another call is going on.

#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

class TopbarCallStarter : public TopbarCalls {
 public:
  void callMember(const std::string &convid, uint32_t memberIndex, bool audioOnly) override;
  void callConference(uint32_t conferenceId, bool audioOnly) override;
};
