#pragma once
// Placing, answering, ending and swapping calls, and the voicemail box.

#include <cstdint>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

// CALL_TYPE, the core's call types: 1 is audio only.
enum : uint32_t { CALL_TYPE_AUDIO_VIDEO = 0, CALL_TYPE_AUDIO_ONLY = 1 };

// "dial" to the first target present: a user uid, a number object (sent
// back as the core gave it), a meeting id or a dial string. A number that
// holds no object sends no target at all, since its parsed fields are not
// what the core reads.
class CallCommand : public EcapiCommandRecord<CallCommand> {
 public:
  CallCommand() = default;
  const std::string &action() const override { return actionName; }
  bool repliesWithCallId() const override { return true; }
  JsonBuilder toDict() const override;
  std::string actionName = "dial";
  std::optional<std::string> userUid;
  std::optional<UserNumber> number;
  std::optional<std::string> dialString;
  std::optional<uint32_t> conferenceId;
  bool audioOnly = false;

  static CallCommand toUser(std::string userUid, bool audioOnly);
  static CallCommand toNumber(UserNumber number, bool audioOnly);
  static CallCommand toConference(uint32_t conferenceId, bool audioOnly);
  static CallCommand toDialString(std::string dialString, bool audioOnly);
};

// A member of a conversation; "call_type" is always written.
class DialMemberCommand : public EcapiCommandRecord<DialMemberCommand> {
 public:
  DialMemberCommand(std::string convid, uint32_t memberIndex, bool audioOnly, std::string action = "dial_member")
      : actionName(std::move(action)), convid(std::move(convid)), memberIndex(memberIndex), audioOnly(audioOnly) {}
  const std::string &action() const override { return actionName; }
  bool repliesWithCallId() const override { return true; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  uint32_t memberIndex;
  bool audioOnly;
};

class DialURICommand : public EcapiCommandRecord<DialURICommand> {
 public:
  explicit DialURICommand(std::string uri, std::string action = "dial_uri")
      : actionName(std::move(action)), uri(std::move(uri)) {}
  const std::string &action() const override { return actionName; }
  bool repliesWithCallId() const override { return true; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string uri;
};

class CallVoicemailCommand : public ActionOnlyCommand<CallVoicemailCommand> {
 public:
  explicit CallVoicemailCommand(std::string action = "dial_vvm") : ActionOnlyCommand(std::move(action)) {}
  bool repliesWithCallId() const override { return true; }
};

class RecordVoicemailGreetingCommand : public ActionOnlyCommand<RecordVoicemailGreetingCommand> {
 public:
  explicit RecordVoicemailGreetingCommand(std::string action = "change_mailbox_greeting")
      : ActionOnlyCommand(std::move(action)) {}
};

class AnswerCallCommand : public CallIdCommand<AnswerCallCommand> {
 public:
  explicit AnswerCallCommand(uint32_t callId, std::string action = "answer") : CallIdCommand(callId, std::move(action)) {}
};

class IgnoreCallCommand : public CallIdCommand<IgnoreCallCommand> {
 public:
  explicit IgnoreCallCommand(uint32_t callId, std::string action = "ignore") : CallIdCommand(callId, std::move(action)) {}
};

class RejectCallCommand : public CallIdCommand<RejectCallCommand> {
 public:
  explicit RejectCallCommand(uint32_t callId, std::string action = "reject") : CallIdCommand(callId, std::move(action)) {}
};

class ResumeCallCommand : public CallIdCommand<ResumeCallCommand> {
 public:
  explicit ResumeCallCommand(uint32_t callId, std::string action = "resume") : CallIdCommand(callId, std::move(action)) {}
};

// No screen holds a call; the core's own name for it.
class HoldCallCommand : public CallIdCommand<HoldCallCommand> {
 public:
  explicit HoldCallCommand(uint32_t callId, std::string action = "hold") : CallIdCommand(callId, std::move(action)) {}
};

// Without a call id the core ends its default call.
class HangupCommand : public EcapiCommandRecord<HangupCommand> {
 public:
  explicit HangupCommand(std::optional<uint32_t> callId = std::nullopt, std::string action = "hangup")
      : actionName(std::move(action)), callId(callId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::optional<uint32_t> callId;
};

class HangupAndAnswerCommand : public EcapiCommandRecord<HangupAndAnswerCommand> {
 public:
  HangupAndAnswerCommand(uint32_t hangup, uint32_t answer, std::optional<uint32_t> callType = std::nullopt,
                         std::string action = "hangup_and_answer")
      : actionName(std::move(action)), hangup(hangup), answer(answer), callType(callType) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t hangup;
  uint32_t answer;
  std::optional<uint32_t> callType;  // CALL_TYPE
};
