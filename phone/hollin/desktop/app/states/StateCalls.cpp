// The "calls" part: the calls, their participants and the active call.
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

using Call = State::Calls::Call;
using Participant = State::Calls::Call::Participant;

// Used as the element decoder of a call's "participants". One refused participant refuses its
// call, and through it the whole calls part.
std::optional<Participant> Participant::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Participant p;
  p.id = r.uint32("id");
  p.state = r.uint32("state");
  p.name = r.text("name");
  p.number = r.text("number");
  p.evsipState = r.uint32("evsip_state");
  p.userUid = r.optionalText("user_uid");
  p.audioMuted = r.truth("audio_muted");
  p.videoMuted = r.truth("video_muted");
  p.confState = r.optionalUInt32("conf_state");
  // A malformed avatar, for example one with colour -1, leaves the participant without an avatar
  // but does not refuse it. The check on r saves building one for a record that is already lost.
  if (r.ok()) p.avatar = Avatar::fromJson(r.find("avatar"));
  p.role = r.optionalUInt32("call_role");
  p.isSelf = r.truth("is_self");
  return finishRecord(r, std::move(p), why);
}

std::optional<Call> Call::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Call c;
  c.id = r.uint32("id");
  c.state = r.uint32("state");
  c.evsipState = r.uint32("evsip_state");
  c.evsipPermittedActions = r.uint32("evsip_permitted_actions");
  c.evsipVideoAvailability = r.uint32("evsip_video_availability");
  c.evsipPcAvailability = r.uint32("evsip_pc_availability");
  // Absent and unreadable values both become 0 here, so -1 in the document also gives 0.
  c.recording = r.optionalUInt32("recording").value_or(0);
  c.title = r.text("title");
  c.callTime = r.int64("call_time");
  c.startTime = r.int64("start_time");
  JsonArrayView participants = r.array("participants");
  // Elements that are not objects are left out, so positions in c.participants can differ from
  // those in the document: with element 1 replaced by 5, the third participant moves to index 1.
  if (r.ok()) c.participants = partElements<Participant>(participants, "participants", r);
  c.convid = r.optionalText("conversation_id");
  c.classification = r.uint32("classification");
  c.conferenceId = r.optionalUInt32("conference_id");
  c.conferenceLayout = r.optionalUInt32("conference_layout");
  // Written as the number 0 or 1; true and false are taken as well.
  c.conferenceLockStatus = r.optionalTruth("conference_lock");
  c.conferenceControlSet = r.optionalUInt32("conference_control_set");
  c.endedReason = r.optionalUInt32("ended_reason");
  c.redirectReason = r.optionalUInt32("redirect_reason").value_or(0);
  c.targetName = r.optionalText("target_name");
  c.targetNumber = r.optionalText("target_number");
  c.targetLabel = r.optionalText("target_label");
  c.parentId = r.optionalUInt32("parent");
  c.ignored = r.optionalTruth("ignored").value_or(false);
  return finishRecord(r, std::move(c), why);
}

std::optional<State::Calls> State::Calls::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Calls c;
  c.counter = r.int64("counter");
  JsonArrayView list = r.array("list");
  if (r.ok()) c.list = partElements<Call>(list, "list", r);
  // The number is not checked against the list. Whoever looks up the active call has to allow for
  // an id that no listed call has.
  c.activeCall = r.optionalUInt32("active_call");
  return finishRecord(r, std::move(c), why);
}
