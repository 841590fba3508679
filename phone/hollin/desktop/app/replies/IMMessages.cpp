#include "phone/hollin/desktop/app/replies/IMMessages.h"

#include "phone/hollin/desktop/app/replies/ReplyDecode.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

std::optional<IMMessages::IMMessage> IMMessages::IMMessage::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  IMMessage m;
  m.index = r.int64("index");
  m.origin = r.optionalInt64("origin");
  m.timestamp = r.int64("timestamp");
  m.type = r.uint32("type");
  m.sequenceNumber = r.optionalInt64("sequence_number");
  const JsonObject &payload = r.object("payload");
  if (r.ok() && m.type == MessageType::text) {
    JsonReader p(payload);
    m.stringPayload = p.text("string");
    if (!p.ok()) r.failNested("payload", p.failure());
  } else if (r.ok()) {
    m.intersticePayload = IMMessagePayload::parse(&payload, m.type);
  }
  return finishRecord(r, std::move(m), why);
}

std::optional<IMAvatars::Avatar> IMAvatars::Avatar::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  Avatar a;
  a.target = r.text("target");
  a.type = r.uint32("type");
  a.path = r.optionalText("path");
  return finishRecord(r, std::move(a), why);
}

std::optional<IMAvatars> IMAvatars::decode(const JsonObject &json, std::string *why) {
  JsonReader r(json);
  const JsonArray &rows = r.array("results");
  IMAvatars avatars;
  for (size_t i = 0; i < rows.size() && r.ok(); i++) {
    const JsonObject *row = rows[i].object();
    std::string problem = row ? "" : jsonTypeWithArticle(rows[i]) + ", not a dictionary";
    std::optional<Avatar> avatar = row ? Avatar::decode(*row, &problem) : std::nullopt;
    if (avatar) avatars.results.push_back(std::move(*avatar));
    else r.failNested("results\": \"" + std::to_string(i), problem);
  }
  return finishRecord(r, std::move(avatars), why);
}

std::optional<SendFeedbackResponse> SendFeedbackResponse::decode(const JsonObject &json, std::string *) {
  return SendFeedbackResponse{jsonText(json.find("ocr_id")).value_or("")};
}
