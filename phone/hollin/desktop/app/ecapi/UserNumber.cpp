#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

std::optional<UserNumber> UserNumber::parse(const JsonValue *json) {
  if (json == nullptr) return std::nullopt;
  std::string why;
  if (const JsonObject *object = json->object()) {
    JsonReader r(*object);
    UserNumber n;
    n.type = r.uint32("type");
    n.number = r.text("number");
    n.label = r.text("label");
    n.displayNumber = r.text("display_number");
    if (r.ok()) {
      n.json = std::make_shared<const JsonObject>(*object);
      return n;
    }
    why = r.failure();
  } else {
    why = "expected a dictionary, found " + jsonTypeWithArticle(*json);
  }
  logError("VIEW", "parse(json:)", "ERROR: Failed to decode UserNumber (" + why + ")");
  return std::nullopt;
}

std::vector<UserNumber> UserNumber::parseArray(const JsonValue *json) {
  std::vector<UserNumber> out;
  const JsonArray *array = json ? json->array() : nullptr;
  if (array == nullptr) return out;
  for (const JsonValue &element : *array)
    if (std::optional<UserNumber> n = parse(&element)) out.push_back(std::move(*n));
  return out;
}

bool UserNumber::operator==(const UserNumber &other) const {
  bool sameJson = json == other.json || (json && other.json && *json == *other.json);
  return type == other.type && number == other.number && label == other.label &&
         displayNumber == other.displayNumber && sameJson;
}
