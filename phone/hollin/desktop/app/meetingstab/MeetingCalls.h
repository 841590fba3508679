#pragma once
// How the meetings screens start a call: into a listed meeting by its
// conference id, or into any meeting by the ID the user typed. The tab is
// given one when it is made; the program's hands both to the application's
// call helper.

#include <cstdint>
#include <string>

class MeetingCalls {
 public:
  virtual ~MeetingCalls() = default;
  virtual void initiateCall(uint32_t conferenceId, bool audioOnly) = 0;
  virtual void initiateCall(const std::string &dialString, bool audioOnly) = 0;

  // The program's starter, through the application's call helper.
  static MeetingCalls &callHelper();
};
