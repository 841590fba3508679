#pragma once
// The header's calls as lines ("member <convid> <index> audio|video",
// "conference <id> audio|video"), in the order they were asked for.

#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

struct RecordingCalls : TopbarCalls {
  std::vector<std::string> calls;
  void callMember(const std::string &convid, uint32_t index, bool audioOnly) override {
    calls.push_back("member " + convid + " " + std::to_string(index) + (audioOnly ? " audio" : " video"));
  }
  void callConference(uint32_t id, bool audioOnly) override {
    calls.push_back("conference " + std::to_string(id) + (audioOnly ? " audio" : " video"));
  }
};
