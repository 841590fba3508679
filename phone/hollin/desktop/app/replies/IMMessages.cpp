/*
 * Reads the core's JSON into message, avatar and feedback records. The message and avatar decoders
 * read their fields through a JsonViewReader and hand it to finishRecord, so one bad required
 * field refuses the whole record, while a bad optional field only reads as none. The feedback
 * reply is never refused.
 */
#include "phone/hollin/desktop/app/replies/IMMessages.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

namespace {

std::optional<IMMessages::IMMessage> messageOf(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  IMMessages::IMMessage m;
  m.index = r.int64("index");
  m.origin = r.optionalInt64("origin");
  m.timestamp = r.int64("timestamp");
  m.type = r.uint32("type");
  m.sequenceNumber = r.optionalInt64("sequence_number");
  auto &&payload = r.object("payload");
  // The payload's form depends on the type, so it is looked into only once the fields around it
  // have read.
  if (r.ok() && m.type == MessageType::text) {
    JsonViewReader p(payload);
    m.stringPayload = p.text("string");
    // A text message without its string is refused, with the failure filed under "payload".
    if (!p.ok()) r.failNested("payload", p.failure());
  } else if (r.ok()) {
    m.intersticePayload = IMMessagePayload::parse(payload, m.type);
  }
  return finishRecord(r, std::move(m), why);
}

}  // namespace

std::optional<IMMessages::IMMessage> IMMessages::IMMessage::decode(const JsonObjectView &json, std::string *why) {
  return messageOf(json, why);
}

std::optional<IMAvatars::Avatar> IMAvatars::Avatar::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Avatar a;
  a.target = r.text("target");
  a.type = r.uint32("type");
  a.path = r.optionalText("path");
  return finishRecord(r, std::move(a), why);
}

std::optional<IMAvatars> IMAvatars::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  JsonArrayView rows = r.array("results");
  IMAvatars avatars;
  size_t i = 0;
  // Stops at the first row that fails, since r.ok() then turns false and the page is refused
  // anyway.
  for (auto it = rows.begin(); it != rows.end() && r.ok(); ++it, i++) {
    JsonObjectView row = (*it).object();
    std::string problem = row ? "" : jsonTypeWithArticle(*it) + ", not a dictionary";
    std::optional<Avatar> avatar = row ? Avatar::decode(row, &problem) : std::nullopt;
    if (avatar) avatars.results.push_back(std::move(*avatar));
    else r.failNested("results\": \"" + std::to_string(i), problem);
  }
  return finishRecord(r, std::move(avatars), why);
}

std::optional<SendFeedbackResponse> SendFeedbackResponse::decode(const JsonObjectView &json, std::string *) {
  // A missing id and one that is not text both give an empty ocrID.
  return SendFeedbackResponse{jsonText(json.find("ocr_id")).value_or("")};
}
