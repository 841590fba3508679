/*
 * Flattens one call of the core's state into the values the screens show. The constructor derives
 * them all once; the lookups and the shown name and avatar then work on that copy, with fallbacks
 * for callers without a name or picture.
 */
#include "phone/hollin/desktop/app/models/calls/CallInfo.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

std::string callStateText(uint32_t state) { return "ECAPI_CALL_STATE(rawValue: " + std::to_string(state) + ")"; }

CallInfo::CallInfo(const State::Calls::Call &call)
    : id(call.id),
      type(call.classification == CallClassification::addingToConference ||
                   call.classification == CallClassification::transferring
               ? CallType::consultation : CallType::regular),
      classification(call.classification),
      state(call.state),
      audioOnly(call.evsipVideoAvailability == FeatureAvailability::notAvailable),
      permittedActions(call.evsipPermittedActions),
      ignored(call.ignored),
      associatedConvId(call.convid),
      parentId(call.parentId),
      redirectReason(call.redirectReason),
      canRecord(call.recording != RecordingState::notPossible),
      isConference(call.classification == CallClassification::conference ||
                   call.classification == CallClassification::townHall),
      conferenceLayout(call.conferenceLayout),
      conferenceId(call.conferenceId),
      conferenceIsLocked(call.conferenceLockStatus),
      conferenceIsRecording(call.recording == RecordingState::recording),
      isTownHall(call.classification == CallClassification::townHall),
      selfHold(call.state == CallState::held),
      endState(call.endedReason) {
  // The first other participant and the first self are looked for before
  // the list is filtered: one never in the conference still names the call.
  const Participant *firstOther = nullptr;
  for (const Participant &p : call.participants) {
    if (p.isSelf) {
      // Taken before the conference filter, so the self is kept whatever its conference state.
      if (!selfParticipant) selfParticipant = p;
    } else if (!firstOther) {
      firstOther = &p;
    }
    // A participant without a conference state counts as present; only an explicit null or none
    // leaves it out.
    const bool notInConference = p.confState && (*p.confState == ConferenceState::null || *p.confState == ConferenceState::none);
    if (!p.isSelf && !notInConference) participants.push_back(p);
  }
  // With A not in the conference and B in it, the avatar and hold come from A, while participants
  // holds only B.
  if (firstOther) {
    avatar = firstOther->avatar;
    callHold = firstOther->state == CallState::held;
  }
  if (isForwarded()) redirectedBy = RedirectedBy{call.targetName.value_or(""), call.targetNumber.value_or("")};
  canScreenShare = (permittedActions & CallPermittedActions::startContentSharing) != 0 &&
                   (call.evsipPcAvailability == FeatureAvailability::available ||
                    call.evsipPcAvailability == FeatureAvailability::enabled);
  if (call.conferenceControlSet) {
    const uint32_t set = *call.conferenceControlSet;
    // A set of 2 shows both controls, 4 only the end button, and 6 neither. Without a set the
    // defaults stay.
    conferenceShowLockControls = set == 1 || set == 2;
    conferenceShowEndMeeting = set >= 1 && set <= 5;
  }
  if (isTownHall && !call.participants.empty() && selfParticipant) role = selfParticipant->role;
  // Uses the filtered list, so the number may belong to another participant than the avatar does.
  if (!isConference && !participants.empty()) number = participants.front().number;
  // The title wins over the number. With neither, the name stays empty and shownName() supplies
  // the unknown caller text.
  name = !call.title.empty() ? l10n::callerName(QString::fromStdString(call.title)).toStdString() : number.value_or("");
}

std::string CallInfo::shownName() const {
  return (name.empty() ? l10n::localized("call_caller_unknown") : l10n::callerName(QString::fromStdString(name)))
      .toStdString();
}

std::shared_ptr<Avatar> CallInfo::shownAvatar() const {
  // Created once and shared by all calls that have no picture.
  static const std::shared_ptr<Avatar> callPicture = Avatar::create(5, 0x6b7f99, std::nullopt, std::nullopt);
  if (!avatar) return callPicture;
  std::shared_ptr<Avatar> party = Avatar::orIdentity(avatar, number ? *number : name, name);
  // An avatar with an initial or a target is still worth showing; only one with nothing to draw
  // gives way.
  const bool blank = party->type() == 0 && party->initials().empty() && !party->targetId();
  return blank ? callPicture : party;
}

bool CallInfo::hasParticipant(uint32_t participantId) const { return participant(participantId).has_value(); }

// Finds the self too, which the participants list never contains, and returns a copy.
std::optional<CallInfo::Participant> CallInfo::participant(uint32_t participantId) const {
  if (selfParticipant && selfParticipant->id == participantId) return selfParticipant;
  for (const Participant &p : participants)
    if (p.id == participantId) return p;
  return std::nullopt;
}
