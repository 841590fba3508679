#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

JsonObject actionDict(const std::string &action) {
  JsonObject dict;
  dict.set("action", action);
  return dict;
}

JsonObject actionDict(const std::string &action, const char *key, JsonValue value) {
  JsonObject dict = actionDict(action);
  dict.set(key, std::move(value));
  return dict;
}
