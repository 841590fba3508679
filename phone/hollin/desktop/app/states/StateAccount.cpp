// The "scheduled_conferences", "im", "notifications" and "account" parts.
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

using Conference = State::ScheduledConferences::Conference;

// The reads run straight through without a check after each one. Failure is kept in the reader,
// and finishRecord looks at it once at the end, so a new required field needs no error handling of
// its own here.
std::optional<Conference> Conference::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Conference c;
  c.id = r.uint32("id");
  c.state = r.uint32("state");
  c.name = r.text("name");
  c.startTime = r.uint32("start_time");
  c.endTime = r.uint32("end_time");
  c.dn = r.text("dn");
  c.visible = r.truth("visible");
  c.convid = r.optionalText("conversation_id");
  // A "uid" that is missing or not a string gives an empty text, and the conference is still
  // taken. The three keys read by truth() or uint32() before it have no such default and refuse
  // the record.
  c.uid = r.optionalText("uid").value_or("");
  return finishRecord(r, std::move(c), why);
}

std::optional<State::ScheduledConferences> State::ScheduledConferences::decode(const JsonObjectView &json,
                                                                               std::string *why) {
  JsonViewReader r(json);
  ScheduledConferences s;
  s.counter = r.int64("counter");
  JsonArrayView list = r.array("list");
  // The list is walked only if "counter" and "list" were read well. One bad conference marks r as
  // failed, and finishRecord then drops the elements already collected.
  if (r.ok()) s.list = partElements<Conference>(list, "list", r);
  return finishRecord(r, std::move(s), why);
}

std::optional<State::IM::Conversation> State::IM::Conversation::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Conversation c;
  c.convid = r.text("id");
  c.changeSeq = r.int64("change_seq");
  return finishRecord(r, std::move(c), why);
}

std::optional<State::IM> State::IM::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  IM im;
  im.counter = r.int64("counter");
  im.searchSequence = r.int64("search_sequence");
  JsonArrayView conversations = r.array("conversations");
  if (r.ok()) {
    // Here even an element that is not an object refuses the part.
    size_t i = 0;
    // This pass has to come before partElements, which would silently step over such an element
    // instead of refusing it.
    for (auto it = conversations.begin(); it != conversations.end() && r.ok(); ++it, i++)
      if (!(*it).object())
        r.failNested("conversations[" + std::to_string(i) + "]", jsonTypeWithArticle(*it) + ", not a dictionary");
    // If the pass above failed, r is no longer ok and partElements returns an empty list without
    // decoding anything.
    im.conversations = partElements<Conversation>(conversations, "conversations", r);
  }
  JsonObjectView searches = r.object("searches");
  // Other names under "searches" are ignored. A name that is absent or holds no object is skipped,
  // so a reader of im.searches has to expect missing entries.
  for (const char *name : {"all", "favourites", "calls"}) {
    if (!r.ok()) break;
    JsonObjectView value = searches.find(name).object();
    if (!value) continue;
    JsonViewReader s(value);
    Search search;
    search.searchSequence = s.int64("search_sequence");
    search.unreadMessages = s.int64("badge_count");
    // The odd quotes in the failure name close and reopen the ones failNested puts around it: a
    // missing badge count of "all" reads: in "searches": "all": missing "badge_count".
    if (s.ok()) im.searches[name] = search;
    else r.failNested(std::string("searches\": \"") + name, s.failure());
  }
  // The object may be absent, but once it is there its "change_sequence" is required and a bad one
  // refuses the whole part.
  if (JsonObjectView avatars = r.optionalObject("avatars")) {
    JsonViewReader a(avatars);
    Avatars value{a.int64("change_sequence")};
    if (a.ok()) im.avatars = value;
    else r.failNested("avatars", a.failure());
  }
  return finishRecord(r, std::move(im), why);
}

std::optional<State::Notifications> State::Notifications::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Notifications n;
  n.counter = r.int64("counter");
  n.changeSeq = r.int64("change_seq");
  return finishRecord(r, std::move(n), why);
}

namespace {

using Account = State::Account;
using Storage = Account::Plan::Storage;

// Only "user_used" can refuse the storage. The figures of the quota fall back to 0.
std::optional<Storage> decodeStorage(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Storage s;
  s.used = r.uint64("user_used");
  // The key decides, whatever it holds: the organisation's quota applies.
  s.type = json.contains("org") ? Storage::StorageType::org : Storage::StorageType::user;
  // With "org" present but null the type stays org and this block is skipped: used 300 then gives
  // org, 300, 0, 0, and the "user" object is not consulted.
  if (JsonObjectView q = json.find(s.type == Storage::StorageType::org ? "org" : "user").object()) {
    // The core writes total minus used, below zero past the quota: 0 here.
    s.total = jsonUInt64(q.find("total")).value_or(0);
    s.available = jsonUInt64(q.find("available")).value_or(0);
  }
  return finishRecord(r, std::move(s), why);
}

}  // namespace

std::optional<Account> Account::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Account a;
  a.counter = r.int64("counter");
  a.username = r.optionalText("username");
  if (r.ok()) a.avatar = Avatar::fromJson(r.find("avatar"));
  a.displayName = r.optionalText("display_name");
  a.userUid = r.optionalText("user_uid");
  if (r.ok()) a.numbers = UserNumber::parseArray(r.find("numbers"));
  if (JsonObjectView org = r.optionalObject("org")) {
    JsonViewReader o(org);
    // An organisation may lack its name but not its "guest" flag, whose absence refuses the
    // account.
    Org value{o.optionalText("name"), o.truth("guest")};
    if (o.ok()) a.org = value;
    else r.failNested("org", o.failure());
  }
  if (JsonObjectView plan = r.optionalObject("plan")) {
    JsonViewReader p(plan);
    Plan value;
    value.name = p.text("name");
    if (JsonObjectView storage = p.optionalObject("storage")) {
      std::string inner;
      // Reasons are nested on the way out: without "user_used" the account's reason reads: in
      // "plan": in "storage": missing "user_used".
      value.storage = decodeStorage(storage, &inner);
      if (!value.storage) p.failNested("storage", inner);
    }
    if (p.ok()) a.plan = std::move(value);
    else r.failNested("plan", p.failure());
  }
  if (JsonObjectView links = r.optionalObject("links")) {
    JsonViewReader l(links);
    // Both keys are optional, so there is no failure of l to pass on to r.
    a.links = Links{l.optionalText("plans"), l.optionalText("upgrade")};
  }
  if (JsonObjectView dnd = r.optionalObject("dnd")) {
    JsonViewReader d(dnd);
    // An object without "supported" or "enabled" counts as false for that flag, and a negative
    // "end" such as -5 becomes none.
    a.dnd = DND{d.optionalTruth("supported").value_or(false), d.optionalTruth("enabled").value_or(false),
                d.optionalUInt64("end")};
  }
  a.presence = r.optionalUInt32("im_presence");
  a.userActive = r.optionalUInt32("user_active");
  return finishRecord(r, std::move(a), why);
}
