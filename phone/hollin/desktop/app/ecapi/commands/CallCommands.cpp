/*
 * Builds the dictionaries for the call commands. Each toDict starts from actionDict and adds its
 * own keys, leaving out optional ones that are unset. The CallCommand factories each set one
 * target, which toDict then turns into the matching key.
 */
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

JsonBuilder CallCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  // Written for audio only; a video call is marked by the key's absence, unlike in
  // DialMemberCommand.
  if (audioOnly) dict.set("call_type", CALL_TYPE_AUDIO_ONLY);
  if (userUid) {
    dict.set("user_uid", *userUid);
  } else if (number) {
    // Once a number is present the later targets are not tried, even when it has no object; the
    // dictionary then goes out without a target.
    if (number->json) dict.set("number", *number->json);
    else logError("ECAPI", "toDict()", "CallCommand: Given a UserNumber object but JSON is undefined!");
  } else if (conferenceId) {
    dict.set("scheduled_conference", *conferenceId);
  } else if (dialString) {
    dict.set("number", *dialString);
  } else {
    // Logged but not fatal: the caller still gets a dictionary with the action.
    logError("MODEL", "toDict()", "CallCommand: No arguments given");
  }
  return dict;
}

namespace {

// Runs fill before returning, so the factories' lambdas can capture their parameters by reference
// and move from them.
template <class Fill>
CallCommand made(bool audioOnly, Fill fill) {
  CallCommand c;
  c.audioOnly = audioOnly;
  fill(c);
  return c;
}

}  // namespace

CallCommand CallCommand::toUser(std::string userUid, bool audioOnly) {
  return made(audioOnly, [&](CallCommand &c) { c.userUid = std::move(userUid); });
}

CallCommand CallCommand::toNumber(UserNumber number, bool audioOnly) {
  return made(audioOnly, [&](CallCommand &c) { c.number = std::move(number); });
}

CallCommand CallCommand::toConference(uint32_t conferenceId, bool audioOnly) {
  return made(audioOnly, [&](CallCommand &c) { c.conferenceId = conferenceId; });
}

CallCommand CallCommand::toDialString(std::string dialString, bool audioOnly) {
  return made(audioOnly, [&](CallCommand &c) { c.dialString = std::move(dialString); });
}

JsonBuilder DialMemberCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  dict.set("convid", convid);
  dict.set("member_index", memberIndex);
  dict.set("call_type", audioOnly ? CALL_TYPE_AUDIO_ONLY : CALL_TYPE_AUDIO_VIDEO);
  return dict;
}

JsonBuilder DialURICommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  dict.set("uri", uri);
  return dict;
}

JsonBuilder HangupCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  if (callId) dict.set("callid", *callId);
  return dict;
}

JsonBuilder HangupAndAnswerCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  dict.set("answer", answer);
  dict.set("hangup", hangup);
  if (callType) dict.set("call_type", *callType);
  return dict;
}
