#pragma once
// The sidebars' calls handed to the call screens' entry point: a group
// member by the conversation and the member's index, a one-to-one
// partner's number as the core gave it. The program gives it to the
// application's view models.

#include "phone/hollin/desktop/app/models/chatscreens/DetailSidebarViewModel.h"

class SidebarCallStarter : public DetailSidebarCalls {
 public:
  void callMember(const std::string &convid, int64_t memberIndex, const std::string &userUid,
                  bool audioOnly) override;
  void callNumber(const UserNumber &number, bool audioOnly) override;
};
