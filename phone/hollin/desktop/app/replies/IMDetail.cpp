/*
 * Builds the conversation detail and member records from the core's replies and picks the avatar
 * to draw. The public decode() functions hand over to local readers, which take the keys one by
 * one and let finishRecord() refuse the record if a required one failed. Nested parts get a reader
 * of their own, whose failure is carried to the parent with failNested(). Optional plain values
 * that are missing or unusable stay empty instead.
 */
#include "phone/hollin/desktop/app/replies/IMDetail.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"

std::shared_ptr<Avatar> blankAvatar() { return Avatar::create(0, 0, std::string(), std::nullopt); }

std::shared_ptr<Avatar> shownAvatar(const std::string &convid, const std::optional<IMDetail> &detail) {
  if (!detail) return Avatar::orIdentity(nullptr, convid, "");
  // Both choices are existing strings, so the reference binds to one of them without a copy and
  // stays valid for the call below.
  const std::string &identity = detail->other && detail->other->userUid ? *detail->other->userUid : convid;
  return Avatar::orIdentity(detail->avatar, identity, detail->title);
}

namespace {

// Puts a blank avatar in place of a missing one, so a detail or member row is not refused for it
// and its avatar can be used without a null check.
std::shared_ptr<Avatar> avatarOrBlank(const JsonViewReader &r) {
  std::shared_ptr<Avatar> avatar = Avatar::fromJson(r.find("avatar"));
  return avatar ? avatar : blankAvatar();
}

std::optional<IMDetail::Other> otherOf(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  IMDetail::Other o;
  o.index = r.uint32("index");
  o.changeSeq = r.uint32("change_seq");
  o.readIndex = r.uint32("read_index");
  o.userUid = r.optionalText("user_uid");
  o.name.full = r.text("name");
  o.name.first = r.text("first_name");
  o.name.last = r.text("last_name");
  // Not replaced by a blank avatar, unlike the detail's own, so users of this field must expect
  // null.
  o.avatar = Avatar::fromJson(r.find("avatar"));
  o.flags = r.uint32("flags");
  o.imPresence = r.optionalUInt32("im_presence");
  o.lastActiveIm = r.optionalInt64("last_active_im");
  o.numbers = UserNumber::parseArray(r.find("numbers"));
  o.email = r.optionalText("email");
  o.displayAddress = r.optionalText("display_address");
  o.dndEndTime = r.optionalUInt64("dnd_end_time");
  return finishRecord(r, std::move(o), why);
}

std::optional<IMDetail> detailOf(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  IMDetail d;
  d.id = r.text("conversation_id");
  d.type = r.uint32("type");
  d.title = shownCallerName(r.text("title"));
  d.description = r.text("description");
  d.avatar = avatarOrBlank(r);
  d.lastActivity = r.int64("last_activity");
  d.flags = r.uint32("flags");
  d.changeSeq = r.int64("change_seq");
  d.permittedActions = r.uint32("permitted_actions");
  d.aggregateDeliveredIndex = r.int64("aggregate_delivered_index");
  d.aggregateReadIndex = r.int64("aggregate_read_index");
  // The core writes the next two only when the user has a member entry.
  d.memberFlags = r.optionalUInt32("member_flags");
  // Absent or null means no membership. Any other value must be an object, so "self": 4 refuses
  // the whole detail.
  if (JsonView self = r.find("self"); self && !self.isNull()) {
    auto &&s = r.object("self");
    if (r.ok()) {
      JsonViewReader sr(s);
      IMDetail::SelfSection section{sr.optionalText("user_uid"), sr.int64("read_index")};
      if (sr.ok()) d.selfSection = section;
      else r.failNested("self", sr.failure());
    }
  }
  std::string problem;
  // Other::decode() leaves problem empty for a value that is no object, such as [], which just
  // means no partner. An object that does not read fills it and refuses the detail.
  if (auto other = r.find("other")) d.other = IMDetail::Other::decode(other, &problem);
  if (!problem.empty()) r.failNested("other", problem);
  d.memberCount = r.int64("member_count");
  // A "conference" that is no object is ignored, but an object lacking "id" or "dn" refuses the
  // detail.
  if (auto conference = r.optionalObject("conference")) {
    JsonViewReader c(conference);
    IMDetail::Conference value{c.uint32("id"), c.text("dn")};
    if (c.ok()) d.conference = value;
    else r.failNested("conference", c.failure());
  }
  auto &&typing = r.array("typing");
  size_t i = 0;
  // One element that is no integer refuses the detail: [3, 7] is kept, [3, "7"] is not.
  for (auto it = typing.begin(); it != typing.end() && r.ok(); ++it, i++) {
    std::optional<int64_t> index = jsonInt64(*it);
    if (index) d.typing.push_back(*index);
    else r.failNested("typing", "element " + std::to_string(i) + " is " + jsonTypeWithArticle(*it) + ", not an integer");
  }
  if (auto messages = r.optionalObject("messages")) {
    JsonViewReader m(messages);
    // The limit is checked by subtraction because the sum itself would wrap: start 2^64 - 1 leaves
    // room for 0, so count 1 is refused. Start 5 with count 20 gives the range 5 to 25.
    uint64_t start = m.uint64("start");
    uint64_t count = m.uint64("count");
    // A range whose end does not fit 64 bits is no range the core could hold.
    if (m.ok() && count > UINT64_MAX - start) r.failNested("messages", "start + count exceeds 2^64 - 1");
    else if (m.ok()) d.messageRange = IMDetail::MessageRange{start, start + count};
    else r.failNested("messages", m.failure());
    // Anything but a usable truth value counts as not dirty and does not refuse the detail.
    d.messagesDirty = m.optionalTruth("dirty").value_or(false);
  }
  return finishRecord(r, std::move(d), why);
}

std::optional<IMMembers::IMMember> memberOf(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  IMMembers::IMMember m;
  // In the order the core writes the keys, so each is found at once.
  m.index = r.int64("index");
  m.userUid = r.optionalText("user_uid").value_or("");
  m.name = r.text("name");
  m.avatar = avatarOrBlank(r);
  m.flags = r.uint32("flags");
  m.imPresence = r.optionalUInt32("im_presence");
  m.changeSeq = r.int64("change_seq");
  m.numbers = UserNumber::parseArray(r.find("numbers"));
  m.email = r.optionalText("email");
  return finishRecord(r, std::move(m), why);
}

}  // namespace

std::optional<IMDetail::Other> IMDetail::Other::decode(JsonView json, std::string *why) {
  JsonObjectView object = json.object();
  return object ? otherOf(object, why) : std::nullopt;
}

std::optional<IMDetail> IMDetail::decode(const JsonObjectView &json, std::string *why) { return detailOf(json, why); }

std::optional<IMMembers::IMMember> IMMembers::IMMember::decode(const JsonObjectView &json, std::string *why) {
  return memberOf(json, why);
}

std::optional<IMMembers> IMMembers::decode(const JsonObjectView &json, std::string *) {
  IMMembers members;
  JsonArrayView rows = json.find("results").array();
  // A row that is no object empties the whole list, even when the others would read. Past this
  // loop stateElements() meets objects only.
  for (JsonView row : rows)
    if (!row.object()) return members;
  members.results = stateElements<IMMember>(rows, "results");
  return members;
}
