// The "scheduled_conferences", "im", "notifications" and "account" parts.
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

using Conference = State::ScheduledConferences::Conference;

std::optional<Conference> Conference::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Conference c;
  c.id = r.uint32("id");
  c.state = r.uint32("state");
  c.name = r.text("name");
  c.startTime = r.uint32("start_time");
  c.endTime = r.uint32("end_time");
  c.dn = r.text("dn");
  c.visible = r.truth("visible");
  c.convid = r.optionalText("conversation_id");
  c.uid = r.optionalText("uid").value_or("");
  return finishRecord(r, std::move(c), why);
}

std::optional<State::ScheduledConferences> State::ScheduledConferences::decode(const JsonObject &json,
                                                                               std::string *why) {
  JsonReader r(json);
  ScheduledConferences s;
  s.counter = r.int64("counter");
  const JsonArray &list = r.array("list");
  if (r.ok()) s.list = partElements<Conference>(list, "list", r);
  return finishRecord(r, std::move(s), why);
}

std::optional<State::IM::Conversation> State::IM::Conversation::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Conversation c;
  c.convid = r.text("id");
  c.changeSeq = r.int64("change_seq");
  return finishRecord(r, std::move(c), why);
}

std::optional<State::IM> State::IM::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  IM im;
  im.counter = r.int64("counter");
  im.searchSequence = r.int64("search_sequence");
  const JsonArray &conversations = r.array("conversations");
  if (r.ok()) {
    // Here even an element that is not an object refuses the part.
    for (size_t i = 0; i < conversations.size() && r.ok(); i++)
      if (conversations[i].object() == nullptr)
        r.failNested("conversations[" + std::to_string(i) + "]",
                     jsonTypeWithArticle(conversations[i]) + ", not a dictionary");
    im.conversations = partElements<Conversation>(conversations, "conversations", r);
  }
  const JsonObject &searches = r.object("searches");
  for (const char *name : {"all", "favourites", "calls"}) {
    if (!r.ok()) break;
    const JsonValue *value = searches.find(name);
    if (value == nullptr || value->object() == nullptr) continue;
    JsonReader s(*value->object());
    Search search;
    search.searchSequence = s.int64("search_sequence");
    search.unreadMessages = s.int64("badge_count");
    if (s.ok()) im.searches[name] = search;
    else r.failNested(std::string("searches\": \"") + name, s.failure());
  }
  if (const JsonObject *avatars = r.optionalObject("avatars")) {
    JsonReader a(*avatars);
    Avatars value{a.int64("change_sequence")};
    if (a.ok()) im.avatars = value;
    else r.failNested("avatars", a.failure());
  }
  return finishRecord(r, std::move(im), why);
}

std::optional<State::Notifications> State::Notifications::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Notifications n;
  n.counter = r.int64("counter");
  n.changeSeq = r.int64("change_seq");
  return finishRecord(r, std::move(n), why);
}

namespace {

using Account = State::Account;
using Storage = Account::Plan::Storage;

std::optional<Storage> decodeStorage(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Storage s;
  s.used = r.uint64("user_used");
  // The key decides, whatever it holds: the organisation's quota applies.
  s.type = json.contains("org") ? Storage::StorageType::org : Storage::StorageType::user;
  const JsonValue *quota = json.find(s.type == Storage::StorageType::org ? "org" : "user");
  if (const JsonObject *q = quota ? quota->object() : nullptr) {
    // The core writes total minus used, below zero past the quota: 0 here.
    s.total = jsonUInt64(q->find("total")).value_or(0);
    s.available = jsonUInt64(q->find("available")).value_or(0);
  }
  return finishRecord(r, std::move(s), why);
}

}  // namespace

std::optional<Account> Account::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Account a;
  a.counter = r.int64("counter");
  a.username = r.optionalText("username");
  if (r.ok()) a.avatar = Avatar::fromJson(r.find("avatar"));
  a.displayName = r.optionalText("display_name");
  a.userUid = r.optionalText("user_uid");
  if (r.ok()) a.numbers = UserNumber::parseArray(r.find("numbers"));
  if (const JsonObject *org = r.optionalObject("org")) {
    JsonReader o(*org);
    Org value{o.optionalText("name"), o.truth("guest")};
    if (o.ok()) a.org = value;
    else r.failNested("org", o.failure());
  }
  if (const JsonObject *plan = r.optionalObject("plan")) {
    JsonReader p(*plan);
    Plan value;
    value.name = p.text("name");
    if (const JsonObject *storage = p.optionalObject("storage")) {
      std::string inner;
      value.storage = decodeStorage(*storage, &inner);
      if (!value.storage) p.failNested("storage", inner);
    }
    if (p.ok()) a.plan = std::move(value);
    else r.failNested("plan", p.failure());
  }
  if (const JsonObject *links = r.optionalObject("links")) {
    JsonReader l(*links);
    a.links = Links{l.optionalText("plans"), l.optionalText("upgrade")};
  }
  if (const JsonObject *dnd = r.optionalObject("dnd")) {
    JsonReader d(*dnd);
    a.dnd = DND{d.optionalTruth("supported").value_or(false), d.optionalTruth("enabled").value_or(false),
                d.optionalUInt64("end")};
  }
  a.presence = r.optionalUInt32("im_presence");
  a.userActive = r.optionalUInt32("user_active");
  return finishRecord(r, std::move(a), why);
}
