#include "phone/hollin/desktop/app/ecapi/CommandAccepted.h"

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

bool commandAccepted(const EcapiCommand &command) {
  JsonBuilder dict = command.toDict();
  dict.set("request_tag", command.tag());
  command.logEcapiAction("Command", dict);
  std::optional<std::string> body = dataToJson(dict);
  if (!body) return false;
  const std::string &name = command.action();
  HttpResult result = EcapiHttpHandler::shared().post(*body, name);
  if (!result.status || !result.data) {
    logInfo("HTTP", "commandAccepted()", name + ": no reply");
    return false;
  }
  JsonValue value;
  std::string error;
  if (parseJson(*result.data, true, &value, &error) && value.object()) {
    if (const JsonValue *code = value.object()->find("error_code")) {
      const JsonValue *message = value.object()->find("error_message");
      logInfo("HTTP", "commandAccepted()",
              name + ": error " + (code->isInteger() ? std::to_string(code->asInteger()) : std::string("?")) + " (" +
                  (message && message->string() ? *message->string() : std::string()) + ")");
      return false;
    }
  }
  if (*result.status < 200 || *result.status > 299) {
    logInfo("HTTP", "commandAccepted()", name + ": status " + std::to_string(*result.status));
    return false;
  }
  return true;
}
