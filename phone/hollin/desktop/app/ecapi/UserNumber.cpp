#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

const JsonObject *objectIn(const JsonValue *json) { return json->object(); }
std::optional<JsonObjectView> objectIn(JsonView json) {
  return json.object() ? std::optional<JsonObjectView>(json.object()) : std::nullopt;
}
JsonObject copied(const JsonObject &object) { return object; }
JsonObject copied(const JsonObjectView &object) {
  JsonObject o;
  for (const JsonMember &m : object) o.append(std::string(m.key), jsonShownValue(m.value));
  return o;
}
std::string typeWithArticle(const JsonValue *json) { return jsonTypeWithArticle(*json); }
std::string typeWithArticle(JsonView json) { return jsonTypeWithArticle(json); }

// Either reading of the value.
template <class Value>
std::optional<UserNumber> parsed(Value json) {
  if (!json) return std::nullopt;
  std::string why;
  if (auto object = objectIn(json)) {
    BasicJsonReader<std::remove_cv_t<std::remove_reference_t<decltype(*object)>>> r(*object);
    UserNumber n;
    n.type = r.uint32("type");
    n.number = r.text("number");
    n.label = r.text("label");
    n.displayNumber = r.text("display_number");
    if (r.ok()) {
      n.json = std::make_shared<const JsonObject>(copied(*object));
      return n;
    }
    why = r.failure();
  } else {
    why = "expected a dictionary, found " + typeWithArticle(json);
  }
  logError("VIEW", "parse(json:)", "ERROR: Failed to decode UserNumber (" + why + ")");
  return std::nullopt;
}

}  // namespace

std::optional<UserNumber> UserNumber::parse(const JsonValue *json) { return parsed(json); }
std::optional<UserNumber> UserNumber::parse(JsonView json) { return parsed(json); }

std::vector<UserNumber> UserNumber::parseArray(const JsonValue *json) {
  std::vector<UserNumber> out;
  const JsonArray *array = json ? json->array() : nullptr;
  if (array == nullptr) return out;
  for (const JsonValue &element : *array)
    if (std::optional<UserNumber> n = parse(&element)) out.push_back(std::move(*n));
  return out;
}

std::vector<UserNumber> UserNumber::parseArray(JsonView json) {
  std::vector<UserNumber> out;
  for (JsonView element : json.array())
    if (std::optional<UserNumber> n = parse(element)) out.push_back(std::move(*n));
  return out;
}

bool UserNumber::operator==(const UserNumber &other) const {
  bool sameJson = json == other.json || (json && other.json && *json == *other.json);
  return type == other.type && number == other.number && label == other.label &&
         displayNumber == other.displayNumber && sameJson;
}
