/*
 * Builds the commands that act on a call in progress. A caller constructs a record from a flag,
 * handle or ids; action() gives the record's name and toDict() the dictionary for the core.
 * Records for one call or one participant take their dictionary from the shared shapes and supply
 * little more than a default action. Others keep their own action name and data and declare their
 * own toDict(). Some records share an action, such as "share_pc", and are told apart by what their
 * dictionaries hold. Nothing here remembers the state of the call, so the caller keeps the order
 * of commands.
 */
#pragma once
// What acts on a call in progress: mute, keypad, sharing, layout,
// recording, consultation calls, and the moderation of participants.

#include <cstdint>
#include <string>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"
#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"  // CALL_ROLE

// The core reads at most one of "toggle", "on" and "off".
class ToggleAudioMuteCommand : public EcapiCommandRecord<ToggleAudioMuteCommand> {
 public:
  // Holds no wanted state, unlike SetAudioMuteCommand. Both default to "audio_mute", so only the
  // dictionary tells a toggle from a set.
  explicit ToggleAudioMuteCommand(std::string action = "audio_mute") : actionName(std::move(action)) {}
  // Refers to this object's own string, so the reference must not outlive the record.
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
};

// The video twin of ToggleAudioMuteCommand; it shares "video_mute" with SetVideoMuteCommand in the
// same way.
class ToggleVideoMuteCommand : public EcapiCommandRecord<ToggleVideoMuteCommand> {
 public:
  explicit ToggleVideoMuteCommand(std::string action = "video_mute") : actionName(std::move(action)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
};

// "on": true to mute, "off": true to unmute.
class SetAudioMuteCommand : public EcapiCommandRecord<SetAudioMuteCommand> {
 public:
  // In enabled(enabled) the outer name is the member and the inner one the parameter, so the
  // shared name is harmless in this list.
  explicit SetAudioMuteCommand(bool enabled, std::string action = "audio_mute")
      : actionName(std::move(action)), enabled(enabled) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  // The state of the mute, not of the microphone: true silences it.
  bool enabled;
};

// Works as SetAudioMuteCommand does, with true meaning that the video is muted.
class SetVideoMuteCommand : public EcapiCommandRecord<SetVideoMuteCommand> {
 public:
  explicit SetVideoMuteCommand(bool enabled, std::string action = "video_mute")
      : actionName(std::move(action)), enabled(enabled) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  bool enabled;
};

// The operating system's own mute of the microphone or the speaker.
class SystemMicMuteCommand : public EcapiCommandRecord<SystemMicMuteCommand> {
 public:
  // A separate action from "audio_mute", so the system's mute and the call's mute are asked for
  // independently.
  explicit SystemMicMuteCommand(bool muted, std::string action = "system_mic_mute")
      : actionName(std::move(action)), muted(muted) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  bool muted;
};

// The speaker has its own action instead of a field in SystemMicMuteCommand, so muting both takes
// two commands.
class SystemSpeakerMuteCommand : public EcapiCommandRecord<SystemSpeakerMuteCommand> {
 public:
  explicit SystemSpeakerMuteCommand(bool muted, std::string action = "system_speaker_mute")
      : actionName(std::move(action)), muted(muted) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  bool muted;
};

// A dictionary sent as it stands, its own "action" naming the core's
// handler; the record itself is "GENERIC".
class EcapiCommandGeneric : public EcapiCommandRecord<EcapiCommandGeneric> {
 public:
  // The action given here names only the record and is not written into the dictionary. The caller
  // must put the core's "action" into dict before constructing.
  explicit EcapiCommandGeneric(JsonBuilder dict, std::string action = "GENERIC")
      : actionName(std::move(action)), dict(std::move(dict)) {}
  const std::string &action() const override { return actionName; }
  // Being const, this copies the member instead of moving it out, so the record keeps its
  // dictionary for a later call.
  JsonBuilder toDict() const override { return dict; }
  std::string actionName;
  JsonBuilder dict;
};

// Keypad digits as the call window sends them.
EcapiCommandGeneric keypadCommand(std::string digits);

// A handle as the share records write it: "0x" and lower-case hex.
std::string shareHandleText(uint32_t handle);

// Shares "share_pc" with ShareWindowCommand. Both hold a plain 32-bit handle, so the class chosen
// is what says whether the number means a monitor or a window.
class ShareScreenCommand : public EcapiCommandRecord<ShareScreenCommand> {
 public:
  // Explicit, so a bare number can't turn into a share command unnoticed.
  explicit ShareScreenCommand(uint32_t monitorHandle, std::string action = "share_pc")
      : actionName(std::move(action)), monitorHandle(monitorHandle) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t monitorHandle;
};

class ShareWindowCommand : public EcapiCommandRecord<ShareWindowCommand> {
 public:
  explicit ShareWindowCommand(uint32_t windowHandle, std::string action = "share_pc")
      : actionName(std::move(action)), windowHandle(windowHandle) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  // The same width as shareHandleText takes, so the handle reaches its text form without
  // narrowing.
  uint32_t windowHandle;
};

// The call id is carried for the screens, never sent: the core stops the
// sharing of its active call ("off", never a bare toggle).
class CancelSharingCommand : public ActionOnlyCommand<CancelSharingCommand> {
 public:
  // Only the action goes to the base; the call id stays in this class, which keeps it out of
  // anything the base builds.
  explicit CancelSharingCommand(int64_t callId, std::string action = "share_pc")
      : ActionOnlyCommand(std::move(action)), callId(callId) {}
  // Replaces the base's dictionary, because the action alone would not tell the core to stop:
  // "share_pc" also starts a share.
  JsonBuilder toDict() const override;
  int64_t callId;
};

class ChangeLayoutCommand : public EcapiCommandRecord<ChangeLayoutCommand> {
 public:
  // The layout is stored as given, without a range check, so the caller passes a CONFERENCE_LAYOUT
  // value.
  explicit ChangeLayoutCommand(uint32_t layout, std::string action = "change_layout")
      : actionName(std::move(action)), layout(layout) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t layout;  // CONFERENCE_LAYOUT
};

// Adds nothing to its base but the default action, as do the other call id records below. A change
// to the base's dictionary therefore reaches all of them.
class StartRecordingCommand : public CallIdCommand<StartRecordingCommand> {
 public:
  // The base can be named without its template argument here, because inside the class
  // CallIdCommand already means CallIdCommand<StartRecordingCommand>.
  explicit StartRecordingCommand(uint32_t callId, std::string action = "start_recording")
      : CallIdCommand(callId, std::move(action)) {}
};

class StopRecordingCommand : public CallIdCommand<StopRecordingCommand> {
 public:
  explicit StopRecordingCommand(uint32_t callId, std::string action = "stop_recording")
      : CallIdCommand(callId, std::move(action)) {}
};

class StartTransferCommand : public CallIdCommand<StartTransferCommand> {
 public:
  explicit StartTransferCommand(uint32_t callId, std::string action = "start_transfer")
      : CallIdCommand(callId, std::move(action)) {}
};

// Nothing in this record refers back to a StartTransferCommand, so the caller must send the two in
// order and choose the call id for each.
class CompleteTransferCommand : public CallIdCommand<CompleteTransferCommand> {
 public:
  explicit CompleteTransferCommand(uint32_t callId, std::string action = "complete_transfer")
      : CallIdCommand(callId, std::move(action)) {}
};

class CreateConferenceCommand : public CallIdCommand<CreateConferenceCommand> {
 public:
  explicit CreateConferenceCommand(uint32_t callId, std::string action = "create_conference")
      : CallIdCommand(callId, std::move(action)) {}
};

class AddToConferenceCommand : public CallIdCommand<AddToConferenceCommand> {
 public:
  explicit AddToConferenceCommand(uint32_t callId, std::string action = "add_to_conference")
      : CallIdCommand(callId, std::move(action)) {}
};

class AddParticipantCommand : public CallIdCommand<AddParticipantCommand> {
 public:
  explicit AddParticipantCommand(uint32_t callId, std::string action = "add_participant")
      : CallIdCommand(callId, std::move(action)) {}
};

// Takes no call id, and neither do the unlock and end records, so a caller can't use them to pick
// one conference among several.
class LockConferenceCommand : public ActionOnlyCommand<LockConferenceCommand> {
 public:
  explicit LockConferenceCommand(std::string action = "lock_conference") : ActionOnlyCommand(std::move(action)) {}
};

class UnlockConferenceCommand : public ActionOnlyCommand<UnlockConferenceCommand> {
 public:
  explicit UnlockConferenceCommand(std::string action = "unlock_conference") : ActionOnlyCommand(std::move(action)) {}
};

class EndConferenceCommand : public ActionOnlyCommand<EndConferenceCommand> {
 public:
  explicit EndConferenceCommand(std::string action = "end_conference") : ActionOnlyCommand(std::move(action)) {}
};

// The participant records keep the Part's field name for the participant.
class MuteParticipantCommand : public ParticipantCommand<MuteParticipantCommand> {
 public:
  // The call comes first and the participant second. Both are uint32_t, so a swapped pair still
  // compiles and would name the wrong participant.
  MuteParticipantCommand(uint32_t callId, uint32_t participantId, std::string action = "mute_participant")
      : ParticipantCommand(callId, participantId, std::move(action)) {}
  // Reads the base's partId instead of keeping a second copy, so the two names can't disagree.
  uint32_t participantId() const { return partId; }
};

class UnmuteParticipantCommand : public ParticipantCommand<UnmuteParticipantCommand> {
 public:
  UnmuteParticipantCommand(uint32_t callId, uint32_t participantId, std::string action = "unmute_participant")
      : ParticipantCommand(callId, participantId, std::move(action)) {}
  uint32_t participantId() const { return partId; }
};

class KickParticipantCommand : public ParticipantCommand<KickParticipantCommand> {
 public:
  KickParticipantCommand(uint32_t callId, uint32_t participantId, std::string action = "kick_participant")
      : ParticipantCommand(callId, participantId, std::move(action)) {}
  uint32_t participantId() const { return partId; }
};

// Makes a presenter whatever the participant's present role; presenterToggle is what chooses
// between this record and UnmakePresenter by role.
class MakePresenter : public ParticipantCommand<MakePresenter> {
 public:
  MakePresenter(uint32_t callId, uint32_t partId, std::string action = "make_presenter")
      : ParticipantCommand(callId, partId, std::move(action)) {}
};

class UnmakePresenter : public ParticipantCommand<UnmakePresenter> {
 public:
  UnmakePresenter(uint32_t callId, uint32_t partId, std::string action = "unmake_presenter")
      : ParticipantCommand(callId, partId, std::move(action)) {}
};

// The town-hall list's toggle: a presenter is unmade, an attendee made;
// other roles have no toggle (nothing is sent).
std::unique_ptr<EcapiCommand> presenterToggle(uint32_t callId, uint32_t partId, uint32_t role);
