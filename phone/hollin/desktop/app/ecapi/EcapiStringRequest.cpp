/*
 * Sends a request to the core over HTTP and turns its answer into plain text. The request types
 * build their bodies from the action name plus their own fields, and the shared sending code logs
 * the body, serialises it, posts it and sorts the reply. A reply that reads as an object or array
 * is taken as an error; anything else goes on to be decoded as a single value.
 */
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

JsonBuilder onlyAction(const std::string &action) {
  JsonBuilder dict;
  dict.set("action", action);
  return dict;
}

std::string_view trimmed(std::string_view s) {
  const char *space = " \t\r\n";
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  // Both ends are inclusive, hence the + 1: for " 42\n" the first kept index is 1 and the last is
  // 2, which gives two characters.
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

}  // namespace

std::optional<std::string> decodeStringAnswer(std::string_view body) {
  if (body.empty()) return std::string();
  JsonDocument read;
  std::string error;
  if (!read.read(body, true, &error)) return std::nullopt;
  JsonView value = read.root();
  std::string text;
  if (std::optional<std::string_view> s = value.string()) text = std::string(*s);
  else if (value.boolean()) text = *value.boolean() ? "true" : "false";
  // A number as the core wrote it, so a large id keeps every digit.
  else if (value.integer() || value.unsignedInteger() || value.floating()) text = std::string(trimmed(body));
  else return std::nullopt;
  // The quoted forms count as no value too: the JSON string "null" ends up here, while a bare null
  // was refused by the branch above.
  if (text == "null" || text == "undefined") return std::nullopt;
  return text;
}

std::optional<std::string> EcapiStringRequest::send() const {
  static constexpr const char *fn = "send()";
  JsonBuilder dict = toDict();
  logEcapiAction("StringRequest", dict);
  std::optional<std::string> body = dataToJson(dict);
  if (!body) return std::nullopt;
  HttpResult r = EcapiHttpHandler::shared().post(*body, action());
  if (!r.data || r.error) {
    logError("ECAPI", fn, "Error in " + action() + " request. Error: " + (r.error ? *r.error : "nil"));
    return std::nullopt;
  }
  JsonDocument reply;
  std::string error;
  if (reply.read(*r.data, false, &error)) {
    // An object or array: the core's error reply.
    std::string description = "nil";
    JsonBuilder shown;
    for (JsonMember m : reply.root().object()) shown.set(m.key, m.value);
    if (reply.root().object()) shown.write(&description, &error);
    logError("ECAPI", fn, "Error in " + action() + " request. Error: " + clipForLog(description));
    return std::nullopt;
  }
  if (!isValidUtf8(*r.data)) return std::nullopt;
  std::optional<std::string> text = decodeStringAnswer(*r.data);
  // A bare null or undefined is an answer without a value, not a fault, so it returns nothing
  // without an error line.
  if (!text && trimmed(*r.data) != "null" && trimmed(*r.data) != "undefined")
    logError("ECAPI", fn, "Error in " + action() + " request. Error: the answer is not a JSON value");
  return text;
}

JsonBuilder StoreReservePathRequest::toDict() const {
  JsonBuilder dict = onlyAction(actionName);
  // The full name wins: with both given, the extension is not sent.
  if (fileName) dict.set("filename", *fileName);
  else if (fileExtension) dict.set("extension", *fileExtension);
  return dict;
}

JsonBuilder SettingsGet::toDict() const {
  JsonBuilder dict = onlyAction(actionName);
  dict.set("key", key);
  return dict;
}

JsonBuilder PlainStringRequest::toDict() const { return onlyAction(actionName); }

JsonBuilder CreateDuologueRequest::toDict() const {
  JsonBuilder dict = onlyAction(actionName);
  dict.set("user_uid", userUid);
  // Left out rather than sent as false.
  if (startHidden) dict.set("start_hidden", true);
  return dict;
}
