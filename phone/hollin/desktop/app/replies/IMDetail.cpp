#include "phone/hollin/desktop/app/replies/IMDetail.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"

std::shared_ptr<Avatar> blankAvatar() { return Avatar::create(0, 0, std::string(), std::nullopt); }

std::shared_ptr<Avatar> shownAvatar(const std::string &convid, const std::optional<IMDetail> &detail) {
  if (!detail) return Avatar::orIdentity(nullptr, convid, "");
  const std::string &identity = detail->other && detail->other->userUid ? *detail->other->userUid : convid;
  return Avatar::orIdentity(detail->avatar, identity, detail->title);
}

namespace {

std::shared_ptr<Avatar> avatarOrBlank(const JsonReader &r) {
  std::shared_ptr<Avatar> avatar = Avatar::fromJson(r.find("avatar"));
  return avatar ? avatar : blankAvatar();
}

}  // namespace

std::optional<IMDetail::Other> IMDetail::Other::decode(const JsonValue *json, std::string *why) {
  const JsonObject *object = json ? json->object() : nullptr;
  if (object == nullptr) return std::nullopt;
  JsonReader r(*object);
  Other o;
  o.index = r.uint32("index");
  o.changeSeq = r.uint32("change_seq");
  o.readIndex = r.uint32("read_index");
  o.userUid = r.optionalText("user_uid");
  o.name.full = r.text("name");
  o.name.first = r.text("first_name");
  o.name.last = r.text("last_name");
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

std::optional<IMDetail> IMDetail::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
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
  if (const JsonValue *self = r.find("self"); self && !self->isNull()) {
    const JsonObject &s = r.object("self");
    if (r.ok()) {
      JsonReader sr(s);
      SelfSection section{sr.optionalText("user_uid"), sr.int64("read_index")};
      if (sr.ok()) d.selfSection = section;
      else r.failNested("self", sr.failure());
    }
  }
  std::string problem;
  if (const JsonValue *other = r.find("other")) d.other = Other::decode(other, &problem);
  if (!problem.empty()) r.failNested("other", problem);
  d.memberCount = r.int64("member_count");
  if (const JsonObject *conference = r.optionalObject("conference")) {
    JsonReader c(*conference);
    Conference value{c.uint32("id"), c.text("dn")};
    if (c.ok()) d.conference = value;
    else r.failNested("conference", c.failure());
  }
  const JsonArray &typing = r.array("typing");
  for (size_t i = 0; i < typing.size() && r.ok(); i++) {
    std::optional<int64_t> index = jsonInt64(&typing[i]);
    if (index) d.typing.push_back(*index);
    else r.failNested("typing", "element " + std::to_string(i) + " is " + jsonTypeWithArticle(typing[i]) + ", not an integer");
  }
  if (const JsonObject *messages = r.optionalObject("messages")) {
    JsonReader m(*messages);
    uint64_t start = m.uint64("start");
    uint64_t count = m.uint64("count");
    // A range whose end does not fit 64 bits is no range the core could hold.
    if (m.ok() && count > UINT64_MAX - start) r.failNested("messages", "start + count exceeds 2^64 - 1");
    else if (m.ok()) d.messageRange = MessageRange{start, start + count};
    else r.failNested("messages", m.failure());
    d.messagesDirty = m.optionalTruth("dirty").value_or(false);
  }
  return finishRecord(r, std::move(d), why);
}

std::optional<IMMembers::IMMember> IMMembers::IMMember::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  IMMember m;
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

std::optional<IMMembers> IMMembers::decode(const JsonObject &json, std::string *) {
  IMMembers members;
  const JsonValue *results = json.find("results");
  const JsonArray *rows = results ? results->array() : nullptr;
  if (rows == nullptr) return members;
  for (const JsonValue &row : *rows)
    if (row.object() == nullptr) return members;
  members.results = stateElements<IMMember>(*rows, "results");
  return members;
}
