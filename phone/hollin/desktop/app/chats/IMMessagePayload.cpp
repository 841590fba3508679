/*
 * Turns a message's JSON payload into the record class that fits its type. parse refuses a false
 * view, then payloadOf chooses: a call record, a StringPayload shared by text and attachments, or
 * an event for the remaining types. The small readers above it give empty optionals for nested
 * objects that are not there, so an incomplete payload still yields a record.
 */
#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

namespace {

std::optional<JsonObjectView> objectIn(JsonView v) {
  return v.object() ? std::optional<JsonObjectView>(v.object()) : std::nullopt;
}

std::optional<std::string> displayNumberOf(const JsonObjectView &payload, std::string_view key) {
  auto o = objectIn(payload.find(key));
  return o ? jsonText(o->find("display_number")) : std::nullopt;
}

AttachmentNames attachmentNames(const JsonObjectView &payload) {
  auto m = objectIn(payload.find("metadata"));
  if (!m) return {};
  return {jsonText(m->find("mimetype")).value_or(""), jsonText(m->find("filename")).value_or("")};
}

std::shared_ptr<const IMMessagePayload> payloadOf(const JsonObjectView &p, uint32_t type) {
  if (type == MessageType::call) {
    // The core writes every call record whole; a missing required number
    // reads as 0 rather than failing the message around it.
    auto call = std::make_shared<CallInterstitial>(type);
    call->objectNumber = displayNumberOf(p, "object");
    call->subjectNumber = displayNumberOf(p, "subject");
    call->redirectInfo.reason = jsonUInt32(p.find("redirect_reason"));
    if (auto t = objectIn(p.find("original_target"))) {
      // Keeps an original_target with neither name nor number apart from no redirect target at
      // all; both optionals are empty in either case.
      call->redirectInfo.targetGiven = true;
      call->redirectInfo.displayName = jsonText(t->find("display_name"));
      call->redirectInfo.displayNumber = jsonText(t->find("display_number"));
    }
    call->duration = jsonInt64(p.find("duration"));
    call->outcome = jsonUInt32(p.find("outcome")).value_or(0);
    call->subjectIndex = jsonInt64(p.find("subject_index")).value_or(0);
    // Left optional where subjectIndex falls back to 0, so a missing object is not taken for
    // member 0.
    call->objectIndex = jsonInt64(p.find("object_index"));
    call->mediaUsed = jsonUInt32(p.find("media_status")).value_or(0);
    return call;
  }
  if (type == MessageType::text || type == MessageType::attachment) return std::make_shared<StringPayload>(type, jsonText(p.find("string")));
  // Both indexes have the same type, so swapping them would compile: object comes first, then
  // subject.
  return std::make_shared<MessageInterstitial>(type, jsonInt64(p.find("object_index")),
                                               jsonInt64(p.find("subject_index")), jsonText(p.find("title")));
}

}  // namespace

AttachmentNames AttachmentNames::fromPayload(JsonObjectView payload) { return attachmentNames(payload); }

std::shared_ptr<const IMMessagePayload> IMMessagePayload::parse(JsonObjectView payload, uint32_t type) {
  return payload ? payloadOf(payload, type) : nullptr;
}
