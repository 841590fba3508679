#pragma once
// Where every call a screen starts begins: the dial command is made here
// and handed to the switchboard, which passes it through the call-start
// gate (or refuses it while another call is going on). Voicemail is the
// one call sent at once, past the gate. Main queue only; nothing here
// opens a window: the call window follows the core's state.

#include <cstdint>
#include <memory>
#include <string>

struct UserNumber;
class SwitchboardViewModel;

class CallHelper {
 public:
  static CallHelper &shared();
  // Set by the application view model when it is made.
  std::shared_ptr<SwitchboardViewModel> viewModel;

  void initiateCall(uint32_t conferenceId, bool audioOnly);
  // A number object as the core gave it, sent back unchanged.
  void initiateCall(const UserNumber &number, bool audioOnly);
  void initiateCall(const std::string &convid, uint32_t memberIndex, bool audioOnly);
  void initiateCallToUser(const std::string &userUid, bool audioOnly);
  // Free text as the user typed it; the core resolves it.
  void initiateCallToDialString(const std::string &dialString, bool audioOnly);
  void callVoicemail();
};
