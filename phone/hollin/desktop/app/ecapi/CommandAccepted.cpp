#include "phone/hollin/desktop/app/ecapi/CommandAccepted.h"

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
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
  JsonDocument reply;
  std::string error;
  if (reply.read(*result.data, true, &error) && reply.root().object()) {
    JsonObjectView body = reply.root().object();
    if (JsonView code = body.find("error_code")) {
      std::optional<int64_t> number = jsonInt64(code);
      logInfo("HTTP", "commandAccepted()",
              name + ": error " + (number ? std::to_string(*number) : std::string("?")) + " (" +
                  std::string(body.find("error_message").string().value_or("")) + ")");
      return false;
    }
  }
  if (*result.status < 200 || *result.status > 299) {
    logInfo("HTTP", "commandAccepted()", name + ": status " + std::to_string(*result.status));
    return false;
  }
  return true;
}
