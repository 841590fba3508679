#pragma once
// How the meetings screens start a call: into a listed meeting by its
// conference id, or into any meeting by the ID the user typed. The shared
// starter hands both to the application's call helper; tests put their own
// in its place.

#include <cstdint>
#include <string>

class MeetingCalls {
 public:
  virtual ~MeetingCalls() = default;
  virtual void initiateCall(uint32_t conferenceId, bool audioOnly) = 0;
  virtual void initiateCall(const std::string &dialString, bool audioOnly) = 0;

  static MeetingCalls &shared();
  // nullptr restores the call helper's starter.
  static void setShared(MeetingCalls *calls);
};
