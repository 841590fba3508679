#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"

#include <cstdio>
#include <cstdlib>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

JsonBuilder taggedDictionary(const EcapiCommand &command) {
  JsonBuilder dict = command.toDict();
  dict.set("request_tag", command.tag());
  command.logEcapiAction("Command", dict);
  return dict;
}

std::string actionText(const JsonBuilder &dict) {
  return std::string(dict.members().find("action").string().value_or(""));
}

void logErrorReply(JsonObjectView reply, const std::string &action, const char *function) {
  std::optional<int64_t> code = jsonInt64(reply.find("error_code"));
  if (!code) return;
  std::string text(reply.find("error_message").string().value_or(""));
  logInfo("HTTP", function, action + ": error " + std::to_string(*code) + " (" + text + ")");
}

}  // namespace

std::optional<JsonDocument> EcapiCommand::send() const {
  JsonBuilder dict = taggedDictionary(*this);
  std::optional<std::string> body = dataToJson(dict);
  if (!body) return std::nullopt;
  std::string name = actionText(dict);
  std::optional<std::string> data = EcapiHttpHandler::shared().actionCommand(name, *body);
  if (!data) return std::nullopt;
  if (repliesWithCallId()) {
    JsonDocument value;
    std::string error;
    std::optional<int64_t> call = value.read(*data, true, &error) ? jsonInt64(value.root()) : std::nullopt;
    if (call && *call > 0) {
      logInfo("HTTP", "send()", name + ": call " + std::to_string(*call));
      JsonDocument empty;
      empty.read("{}", false, &error);
      return empty;
    }
  }
  std::optional<JsonDocument> reply = jsonDataToDocument(*data, action());
  if (!reply) return std::nullopt;
  logErrorReply(reply->root().object(), name, "send()");
  return reply;
}

void EcapiCommand::thowingSend() const {
  JsonBuilder dict = taggedDictionary(*this);
  std::optional<std::string> body = dataToJson(dict);
  if (!body) {
    // Records build their own dictionaries: one JSON cannot hold is a bug.
    JsonView a = dict.members().find("action");
    std::string name = !a ? "unknown" : a.string() ? std::string(*a.string()) : jsonTypeName(a);
    fprintf(stderr, "Fatal error: Arguments given to %s was invalid!\n", name.c_str());
    logError("ECAPI", "thowingSend()", "Arguments given to " + name + " was invalid!");
    Logger::shared().flush();
    abort();
  }
  std::string name = actionText(dict);
  std::optional<std::string> data = EcapiHttpHandler::shared().actionCommand(name, *body);
  if (!data) throw EcapiError(EcapiError::Kind::noResponse);
  JsonDocument reply;
  std::string error;
  if (reply.read(*data, true, &error) && reply.root().object()) {
    logErrorReply(reply.root().object(), name, "thowingSend()");
    throw EcapiError::genericError(std::move(reply));
  }
  if (isValidUtf8(*data)) return;
  throw EcapiError(EcapiError::Kind::unknownResponse);
}

void EcapiCommand::sendAsync(DispatchQos qos) const {
  std::shared_ptr<const EcapiCommand> copy = clone();
  globalQueue(qos).async([copy] { (void)copy->send(); });
}

JsonBuilder ActionCommand::toDict() const {
  JsonBuilder dict;
  dict.set("action", actionName);
  for (const JsonMember &m : arguments.members()) dict.set(m.key, m.value);
  return dict;
}

JsonBuilder SettingsSet::toDict() const {
  JsonBuilder dict;
  dict.set("action", actionName);
  dict.set("key", key);
  std::visit([&dict](auto v) { dict.set("value", v); }, value);
  return dict;
}
