/*
 * Turns the core's JSON search pages into typed records. SearchResults::decode picks a record type
 * for each element by its "result_type" and hands the element through as<T>() to that record's
 * decode, which reads its keys with a JsonViewReader. The reader gathers failures on the way, and
 * finishRecord settles at the end whether there is a record or a reason in `why`. A broken element
 * costs the page only itself. ImSearchResults::decode reads two keys of its own, then runs the
 * same page decode over the same object.
 */
#include "phone/hollin/desktop/app/replies/SearchResults.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

namespace {

// CONTACT_ENTITY_TYPE of the placeholder avatars.
constexpr uint32_t entityPstn = 1;
constexpr uint32_t entityUnknown = 5;

// A record without its avatar gets the placeholder of its kind, coloured by
// the record's identity so that it keeps its colour from reload to reload.
std::shared_ptr<Avatar> avatarOr(const JsonViewReader &r, uint32_t placeholderKind, std::string_view identity) {
  // An avatar that is missing or does not read is no failure of the record, so it is looked up
  // with find() and not as a required key.
  std::shared_ptr<Avatar> avatar = Avatar::fromJson(r.find("avatar"));
  return avatar ? avatar : Avatar::placeholder(placeholderKind, identity);
}

UserNumber numberOf(const JsonViewReader &r) { return UserNumber::parse(r.find("number")).value_or(UserNumber()); }

using Preview = SearchResults::Conversation::MessagePreview;

// Entries that are not objects are passed over, but an object without readable "flags" fails the
// whole preview through `r`, and with it the conversation.
void readMemberList(JsonViewReader &r, Preview *preview) {
  JsonArrayView entries = r.find("member_list").array();
  for (JsonView value : entries) {
    JsonObjectView entry = value.object();
    if (!entry) continue;
    JsonViewReader e(entry);
    if (std::optional<std::string> name = e.optionalText("name")) {
      Preview::Member m{*name, e.optionalText("first_name").value_or(""), e.optionalText("last_name").value_or(""),
                        e.uint32("flags")};
      // Only a named entry must have an index. A repeated index overwrites: "A" and then "B", both
      // at 1, leave "B".
      int64_t index = e.int64("index");
      if (e.ok()) preview->members[index] = std::move(m);
    }
    // Read again here because an entry without a name skips the branch above, and the user's own
    // entry may have none. The check below also catches a failure from that branch.
    uint32_t flags = e.uint32("flags");
    if (!e.ok()) {
      r.failNested("member_list", e.failure());
      return;
    }
    // The last entry with the SELF bit wins, even without an index: index 0 followed by an entry
    // with no index leaves none.
    if (flags & IM_MEMBER_FLAGS_SELF) preview->selfIndex = e.optionalInt64("index");
  }
}

}  // namespace

std::optional<Preview> Preview::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Preview p;
  readMemberList(r, &p);
  p.type = 0;
  JsonObjectView message = r.optionalObject("message");
  JsonObjectView payload = message.find("payload").object();
  // Without a payload the message is ignored and the preview stays at type 0, which is also the
  // type of a text; only stringPayload tells the two apart.
  if (r.ok() && payload) {
    JsonViewReader m(message);
    JsonViewReader body(payload);
    uint32_t type = m.uint32("type");
    if (type == MessageType::text) {
      p.stringPayload = StringPayload{m.int64("origin"), body.text("string")};
    } else if (type == MessageType::attachment) {
      // An attachment may come without a text, so "string" is optional here, while a text message
      // without it fails.
      p.stringPayload = StringPayload{m.int64("origin"), body.optionalText("string").value_or("")};
      p.attachmentPayload = AttachmentNames::fromPayload(payload);
    } else {
      p.interstitialPayload = IMMessagePayload::parse(payload, type);
    }
    p.type = type;
    // finishRecord looks at `r` alone, so failures of the two inner readers have to be carried
    // over to it.
    if (!m.ok()) r.failNested("message", m.failure());
    if (!body.ok()) r.failNested("payload", body.failure());
  }
  return finishRecord(r, std::move(p), why);
}

std::optional<SearchResults::Global> SearchResults::Global::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Global g;
  g.id = r.uint64("id");
  g.userUid = r.optionalText("user_uid");
  g.duologueId = r.optionalText("duologue_id");
  g.displayName = shownCallerName(r.text("display_name"));
  g.email = r.optionalText("email");
  g.firstName = r.text("first_name");
  g.lastName = r.text("last_name");
  g.numbers = UserNumber::parseArray(r.find("numbers"));
  // Must follow the reads of user_uid and display_name, as one of them sets the placeholder's
  // colour.
  g.avatar = avatarOr(r, entityUnknown, g.userUid ? *g.userUid : g.displayName);
  g.imPresence = r.optionalUInt32("im_presence");
  g.imCapable = r.optionalTruth("im_capable").value_or(false);
  return finishRecord(r, std::move(g), why);
}

std::optional<SearchResults::Conversation> SearchResults::Conversation::decode(const JsonObjectView &json,
                                                                               std::string *why) {
  JsonViewReader r(json);
  Conversation c;
  // In the order the core writes the keys, so each is found at once.
  c.avatar = Avatar::fromJson(r.find("avatar"));
  c.id = r.uint64("id");
  c.convid = r.text("conversation_id");
  // The placeholder needs the conversation id, which is read after the avatar, so avatarOr() does
  // not fit here.
  if (!c.avatar) c.avatar = Avatar::placeholder(entityUnknown, c.convid);
  c.type = r.uint32("type");
  c.title = shownCallerName(r.text("title"));
  c.description = r.optionalText("description");
  c.unreadMessages = r.int64("unread_messages");
  c.lastActivity = r.int64("last_activity");
  c.memberFlags = r.uint32("member_flags");
  c.flags = r.uint32("flags");
  c.memberCount = r.optionalInt64("active_member_count");
  if (JsonObjectView preview = r.optionalObject("message_preview")) {
    std::string problem;
    // A preview that is no object counts as absent, but an object that does not decode fails the
    // conversation.
    c.preview = nested(r, "message_preview", MessagePreview::decode(preview, &problem), problem);
  }
  c.imPresence = r.optionalUInt32("im_presence");
  c.typing = r.optionalTruth("typing").value_or(false);
  c.typingCount = r.int64("typing_count");
  c.typingName = r.optionalText("typing_name");
  c.typingFirstName = r.optionalText("typing_first_name");
  c.typingLastName = r.optionalText("typing_last_name");
  return finishRecord(r, std::move(c), why);
}

// Cannot fail: a number that does not parse is left empty. The id and convid keep their defaults
// even if the element has an "id".
std::optional<SearchResults::DialString> SearchResults::DialString::decode(const JsonObjectView &json, std::string *) {
  JsonViewReader r(json);
  DialString d;
  d.number = numberOf(r);
  d.avatar = avatarOr(r, entityPstn, d.number.number);
  return d;
}

std::optional<SearchResults::Call> SearchResults::Call::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Call c;
  c.count = r.uint64("count");
  c.displayName = shownCallerName(r.text("display_name"));
  c.duration = r.int64("duration");
  c.id = r.uint64("id");
  c.index = r.uint64("index");
  c.outcome = r.uint32("outcome");
  c.searchSequence = r.optionalUInt64("search_sequence");
  c.time = r.int64("time");
  c.userUid = r.optionalText("user_uid");
  c.duologueId = r.optionalText("duologue_id");
  c.mediaStatus = r.uint32("media_status");
  c.number = numberOf(r);
  c.avatar = avatarOr(r, entityPstn, c.userUid ? *c.userUid : c.number.number);
  c.imPresence = r.optionalUInt32("im_presence");
  return finishRecord(r, std::move(c), why);
}

namespace {

template <class T>
std::optional<SearchResults::Result> as(const JsonObjectView &o, std::string *why) {
  std::optional<T> record = T::decode(o, why);
  if (!record) return std::nullopt;
  return SearchResults::Result(std::move(*record));
}

}  // namespace

std::optional<SearchResults> SearchResults::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  SearchResults s;
  s.totalEntries = r.int64("total_entries");
  if (!r.ok()) return finishRecord(r, std::move(s), why);
  JsonArrayView results = r.array("results");
  if (!r.ok()) return finishRecord(r, std::move(s), why);
  s.results.reserve(results.size());
  size_t i = 0;
  // `i` also advances over skipped elements, so the log line names the element's place in the
  // array the core sent.
  for (auto it = results.begin(); it != results.end(); ++it, i++) {
    JsonObjectView element = (*it).object();
    if (!element) continue;
    std::optional<uint32_t> type = jsonUInt32(element.find("result_type"));
    if (!type) continue;
    std::string problem;
    std::optional<Result> result;
    switch (*type) {
      case CONTACT_TYPE_GLOBAL:
      case CONTACT_TYPE_PERSONAL: result = as<Global>(element, &problem); break;
      case CONTACT_TYPE_RECENT: result = as<Call>(element, &problem); break;
      case CONTACT_TYPE_IM_CONVERSATION: result = as<Conversation>(element, &problem); break;
      case CONTACT_TYPE_DIALSTRING: result = as<DialString>(element, &problem); break;
      default: continue;
    }
    if (result) s.results.push_back(std::move(*result));
    else logWarning(stateTag, stateFunction, "Dropped element " + std::to_string(i) + " of \"results\": " + clipForLog(problem));
  }
  return s;
}

uint32_t resultType(const SearchResults::Result &result) {
  return std::visit([](const auto &r) { return r.resultType; }, result);
}

const std::shared_ptr<Avatar> &resultAvatar(const SearchResults::Result &result) {
  // The lambda spells out its reference return type; otherwise it would return a copy and the
  // function a dangling reference. The reference is good only as long as `result` is.
  return std::visit([](const auto &r) -> const std::shared_ptr<Avatar> & { return r.avatar; }, result);
}

std::optional<ImSearchResults> ImSearchResults::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  ImSearchResults s;
  s.totalEntries = r.optionalInt64("total_entries");
  s.initialised = r.truth("initialised");
  if (!r.ok()) return finishRecord(r, std::move(s), why);
  std::string problem;
  // A page that does not decode leaves the list empty without failing the reply. A list that is
  // not loaded yet has no "total_entries", which the page decode requires, and so ends here.
  if (std::optional<SearchResults> page = SearchResults::decode(json, &problem)) s.results = std::move(page->results);
  return s;
}
