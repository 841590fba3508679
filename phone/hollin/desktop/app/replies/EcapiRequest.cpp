/*
 * Sends an action to the core and prepares its reply for two kinds of reader. Both paths start at
 * getRawResponse(): replyDocument() parses the body and filters out error replies, while
 * getRawResponseString() passes the body on as text without parsing it. Failures come back as an
 * empty optional.
 */
#include "phone/hollin/desktop/app/replies/EcapiRequest.h"

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/states/State.h"

namespace {

// Dumps go to logs that are uploaded.
constexpr size_t dumpLimit = 64 * 1024;

}  // namespace

std::optional<std::string> EcapiRequestBase::getRawResponse() const {
  JsonBuilder dict = toDict();
  // Set before logging, so the log and the body carry the same tag; the default tag is fresh at
  // each call of tag().
  dict.set("request_tag", tag());
  logEcapiAction("Request", dict);
  std::optional<std::string> body = dataToJson(dict);
  if (!body) return std::nullopt;
  HttpResult r = EcapiHttpHandler::shared().post(*body, action());
  if (r.error) {
    logError("ECAPI", "getRawResponse()", "Error in " + action() + " request. " + *r.error);
    return std::nullopt;
  }
  return std::move(r.data);
}

std::string errorReplyMessage(const std::string &action, const JsonObjectView &reply) {
  return "ERROR: Got invalid response to " + action + " request - Error " +
         describeJson(reply.find("error_code")) + ", " +
         describeJson(reply.find("error_message")) + " Dump: " + dumpJson(reply, dumpLimit);
}

std::optional<JsonDocument> EcapiRequestBase::replyDocument() const {
  std::optional<std::string> data = getRawResponse();
  if (!data) return std::nullopt;
  std::optional<JsonDocument> reply = jsonDataToDocument(*data, action());
  if (!reply) return std::nullopt;
  JsonObjectView object = reply->root().object();
  // Both keys are needed: a reply with only one of them goes on to its record.
  if (object.contains("error_code") && object.contains("error_message")) {
    logError("STATE", "send()", errorReplyMessage(action(), object));
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> scriptSafeReplyText(std::string body) {
  if (!isValidUtf8(body)) return std::nullopt;
  // Three bytes become two, a backslash and an n, so "a", U+2028, "b" shrinks from 5 bytes to 4.
  // Other characters beginning E2 80, such as the en dash E2 80 93, stay.
  for (size_t at = body.find("\xe2\x80"); at != std::string::npos; at = body.find("\xe2\x80", at + 1)) {
    if (at + 2 < body.size() && (body[at + 2] == '\xa8' || body[at + 2] == '\xa9')) body.replace(at, 3, "\\n");
  }
  return body;
}

std::optional<std::string> EcapiRequestBase::getRawResponseString() const {
  std::optional<std::string> data = getRawResponse();
  if (!data) return std::nullopt;
  return scriptSafeReplyText(std::move(*data));
}
