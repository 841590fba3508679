#pragma once
// One call of the core's call list as the screens see it: who the user is
// among the participants, who is shown, what kind of call it is, what the
// user may do and which name and number to show. Built once from a state's
// call record and never changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/states/State.h"

// The core's call enumerations, carried as numbers.
namespace CallPermittedActions {
constexpr uint32_t forwardToVvm = 0x1, hold = 0x2, transfer = 0x4, participateInConference = 0x8,
                   startContentSharing = 0x10, createNewCall = 0x20, addParticipant = 0x40,
                   muteParticipants = 0x80, kickParticipants = 0x100, makePresenters = 0x200;
}

// "ECAPI_CALL_STATE(rawValue: n)", as call states are written in the log.
std::string callStateText(uint32_t state);

class CallInfo {
 public:
  using Participant = State::Calls::Call::Participant;
  enum class CallType { regular = 0, consultation = 1 };
  struct RedirectedBy {
    std::string name, number;
  };

  explicit CallInfo(const State::Calls::Call &call);

  uint32_t id = 0;
  CallType type = CallType::regular;
  uint32_t classification = 0;  // ECAPI_CALL_CLASSIFICATION
  uint32_t state = 0;           // ECAPI_CALL_STATE
  std::shared_ptr<Avatar> avatar;
  std::string name;
  bool audioOnly = false;
  std::optional<Participant> selfParticipant;
  std::vector<Participant> participants;  // without the user and those never in the conference
  uint32_t permittedActions = 0;           // CALL_PERMITTED_ACTIONS
  bool ignored = false;
  std::optional<std::string> associatedConvId;
  std::optional<uint32_t> parentId;
  uint32_t redirectReason = 0;
  std::optional<RedirectedBy> redirectedBy;
  bool canScreenShare = false;
  bool canRecord = false;
  bool isConference = false;
  std::optional<uint32_t> conferenceLayout;
  std::optional<uint32_t> conferenceId;
  std::optional<bool> conferenceIsLocked;
  std::optional<bool> conferenceShowLockControls;
  std::optional<bool> conferenceShowEndMeeting;
  bool conferenceIsRecording = false;
  bool isTownHall = false;
  std::optional<uint32_t> role;  // CALL_ROLE, town-hall meetings only
  bool callHold = false;
  bool selfHold = false;
  std::optional<uint32_t> endState;  // ECAPI_CALL_ENDED_REASON
  std::optional<std::string> number;

  bool isForwarded() const { return redirectReason == 2 || redirectReason == 3; }
  // The name as the call screens show it: a call the service names neither
  // by title nor by number reads as from an unknown caller, never blank.
  std::string shownName() const;
  // The party's picture as the call screens draw it: a named party the
  // service gave no colour or initials gets those of its name; one with no
  // name to take them from (a bare number) or no avatar at all shows the
  // call picture, never a dark disc on the dark pane.
  std::shared_ptr<Avatar> shownAvatar() const;
  bool hasParticipant(uint32_t participantId) const;
  std::optional<Participant> participant(uint32_t participantId) const;
};
