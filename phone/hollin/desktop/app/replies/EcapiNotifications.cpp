/*
 * Turns the core's notification reply into typed records. decode() checks the reply as a whole,
 * then hands the elements one by one to notification(), which picks the record by its type number
 * and reads it from the key of that kind. Nested records go through sub(), which stores a failure
 * in the parent's reader, so a fault deep inside refuses the whole element at the next ok() or
 * finishRecord() check. An unreadable element is lost alone, while a broken reply frame refuses
 * everything.
 */
#include "phone/hollin/desktop/app/replies/EcapiNotifications.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

using Im = EcapiNotifications::ImNotification;
using Attachment = EcapiNotifications::AttachmentNotification;

namespace {

// The record under the key, read by its decoder; a missing or unreadable
// one is kept as the parent's failure.
template <class T>
T sub(JsonViewReader &r, std::string_view key) {
  JsonObjectView object = r.object(key);
  // The empty record returned on failure carries no sign of it, so callers must check the reader,
  // through ok() or finishRecord(), before using the value.
  if (!r.ok()) return T{};
  std::string why;
  std::optional<T> value = T::decode(object, &why);
  if (!value) r.failNested(key, why);
  return value ? std::move(*value) : T{};
}

}  // namespace

// All four keys are required, so a missing title refuses the conversation and, through sub(), the
// notification around it.
std::optional<Im::Conversation> Im::Conversation::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Conversation c;
  c.id = r.text("conversation_id");
  c.type = r.uint32("type");
  c.title = r.text("title");
  c.unreadMessages = r.int64("unread_messages");
  return finishRecord(r, std::move(c), why);
}

std::optional<Im::Message> Im::Message::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Message m;
  m.index = r.uint64("index");
  m.type = r.uint32("type");
  m.timeStamp = r.int64("timestamp");
  JsonObjectView payload = r.object("payload");
  // Without a payload object there is nothing to open the second reader on, so the record is
  // refused at once.
  if (!r.ok()) return finishRecord(r, std::move(m), why);
  JsonViewReader p(payload);
  if (m.type == MessageType::attachment) {
    // The origin belongs to the message itself, the string to its payload. An attachment may lack
    // the string, which then reads as empty, while a text message without one is refused.
    m.stringPayload = StringPayload{r.int64("origin"), p.optionalText("string").value_or("")};
    m.attachmentPayload = AttachmentNames::fromPayload(payload);
  } else if (m.type == MessageType::text) {
    m.stringPayload = StringPayload{r.int64("origin"), p.text("string")};
    if (!p.ok()) r.failNested("payload", p.failure());
  } else {
    m.intersticePayload = IMMessagePayload::parse(payload, m.type);
  }
  return finishRecord(r, std::move(m), why);
}

std::optional<Im> Im::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Im n;
  n.conversation = sub<Conversation>(r, "conversation");
  n.message = sub<Message>(r, "message");
  for (JsonView value : r.find("member_list").array()) {
    JsonObjectView member = value.object();
    // A member that is no object is skipped, and after a failure nothing more is collected, since
    // the record will be refused anyway.
    if (!member || !r.ok()) continue;
    JsonViewReader m(member);
    int64_t index = m.int64("index");
    std::string name = m.optionalText("name").value_or("");
    uint32_t flags = m.uint32("flags");
    if (!m.ok()) {
      r.failNested("member_list", m.failure());
      break;
    }
    // A repeated index keeps the last name. selfIndex likewise follows the last member with bit 8
    // set: flags 10 (8 + 2) sets it, flags 2 does not.
    n.memberList[index] = std::move(name);
    if (flags & 8) n.selfIndex = index;  // SELF of IM_MEMBER_FLAGS
  }
  return finishRecord(r, std::move(n), why);
}

std::optional<EcapiNotifications::ConferenceNotification> EcapiNotifications::ConferenceNotification::decode(
    const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  ConferenceNotification c;
  c.id = r.int64("id");
  c.label = r.text("label");
  c.startTime = r.int64("start_time");
  c.endTime = r.int64("end_time");
  c.state = r.uint32("state");
  return finishRecord(r, std::move(c), why);
}

// A missing or unusable file size stays empty and refuses nothing, so the reason string is unused.
// The "metadata" object itself is still required by sub().
std::optional<Attachment::Message::Metadata> Attachment::Message::Metadata::decode(const JsonObjectView &json,
                                                                                  std::string *) {
  return Metadata{jsonUInt64(json.find("filesize"))};
}

std::optional<Attachment::Message> Attachment::Message::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Message m;
  m.index = r.uint32("index");
  m.state = r.uint32("state");
  m.metadata = sub<Metadata>(r, "metadata");
  m.progress = r.optionalUInt64("progress");
  m.maxFileSize = r.optionalUInt64("max_file_size");
  return finishRecord(r, std::move(m), why);
}

std::optional<Attachment> Attachment::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Attachment a;
  a.message = sub<Message>(r, "message");
  a.conversation = sub<Im::Conversation>(r, "conversation");
  return finishRecord(r, std::move(a), why);
}

namespace {

// Reads one kind and wraps it in the variant. A failure is written straight to why, so it must
// point to a string.
template <class T>
std::optional<EcapiNotifications::Notification> kind(JsonViewReader &r, std::string_view key, std::string *why) {
  T value = sub<T>(r, key);
  if (!r.ok()) {
    *why = r.failure();
    return std::nullopt;
  }
  return EcapiNotifications::Notification(std::move(value));
}

}  // namespace

// An unknown type returns nothing and leaves why untouched. That is how decode() tells a kind not
// shown from a failed read, so the caller must pass an empty string.
std::optional<EcapiNotifications::Notification> EcapiNotifications::notification(const JsonObjectView &json,
                                                                                 std::string *why) {
  JsonViewReader r(json);
  uint32_t type = r.uint32("type");
  if (!r.ok()) {
    *why = r.failure();
    return std::nullopt;
  }
  switch (type) {
    case ECAPI_NOTIFICATION_TYPE_ATTACHMENT: return kind<AttachmentNotification>(r, "attachment", why);
    case ECAPI_NOTIFICATION_TYPE_CONFERENCE: return kind<ConferenceNotification>(r, "conference", why);
    case ECAPI_NOTIFICATION_TYPE_IM: return kind<ImNotification>(r, "im", why);
    default: return std::nullopt;
  }
}

std::optional<EcapiNotifications> EcapiNotifications::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  EcapiNotifications n;
  n.changeSeq = r.int64("change_seq");
  JsonArrayView results = r.array("results");
  size_t i = 0;
  // This first pass only checks the shape and stops at the first element that is no object. One
  // such element refuses the whole reply, whereas the second pass drops elements singly.
  for (auto it = results.begin(); it != results.end() && r.ok(); ++it, i++)
    if (!(*it).object())
      r.failNested("results", "element " + std::to_string(i) + " is " + jsonTypeWithArticle(*it) + ", not a dictionary");
  if (!r.ok()) return finishRecord(r, std::move(n), why);
  i = 0;
  for (auto it = results.begin(); it != results.end(); ++it, i++) {
    JsonObjectView element = (*it).object();
    // Fresh for each element, because a message left from an earlier one would make a kind not
    // shown look like a failed read.
    std::string problem;
    if (std::optional<Notification> one = notification(element, &problem)) {
      n.results.push_back(std::move(*one));
      continue;
    }
    if (problem.empty()) continue;  // a kind not shown
    // The core leaves the message out of a chat notification that carries
    // none; such an element says nothing to show.
    JsonObjectView im = element.find("im").object();
    // Passed over without a log line only if "im" is an object. An "im" that is missing or of
    // another type goes on to the warning.
    if (im && !im.contains("message") && jsonUInt32(element.find("type")) == 60u) continue;
    logWarning(stateTag, stateFunction, "Dropped element " + std::to_string(i) + " of \"results\": " + clipForLog(problem));
  }
  return n;
}

// Each record type carries its number as a static constant, so no table has to be kept in step
// with the variant.
uint32_t notificationType(const EcapiNotifications::Notification &notification) {
  return std::visit([](const auto &n) { return n.type; }, notification);
}
