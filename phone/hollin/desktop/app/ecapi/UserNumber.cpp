/*
 * Decodes phone numbers from JSON, singly or as a list, and compares them. The four fields are
 * read first; once all have decoded, the whole object is copied too, so dialling can send back
 * keys that have no field here. List decoding passes each element through the single decode.
 */
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

std::optional<UserNumber> UserNumber::parse(JsonView json) {
  if (!json) return std::nullopt;
  std::string why;
  if (JsonObjectView object = json.object()) {
    JsonViewReader r(object);
    UserNumber n;
    n.type = r.uint32("type");
    n.number = r.text("number");
    n.label = r.text("label");
    n.displayNumber = r.text("display_number");
    // Checked once after all four reads; on failure the partly filled number is dropped and only
    // the reason goes on to the log.
    if (r.ok()) {
      auto kept = std::make_shared<JsonBuilder>();
      for (JsonMember m : object) kept->set(m.key, m.value);
      n.json = std::move(kept);
      return n;
    }
    why = r.failure();
  } else {
    why = "expected a dictionary, found " + jsonTypeWithArticle(json);
  }
  logError("VIEW", "parse(json:)", "ERROR: Failed to decode UserNumber (" + why + ")");
  return std::nullopt;
}

std::vector<UserNumber> UserNumber::parseArray(JsonView json) {
  std::vector<UserNumber> out;
  for (JsonView element : json.array())
    if (std::optional<UserNumber> n = parse(element)) out.push_back(std::move(*n));
  return out;
}

namespace {
// Objects copied from strictly read replies are the same when they write
// the same text.
std::string writtenText(const JsonBuilder &object) {
  std::string text, error;
  return object.write(&text, &error) ? text : std::string();
}
}  // namespace

bool UserNumber::operator==(const UserNumber &other) const {
  // Copies share one pointer, so the text is written only for separately decoded objects; one
  // present and one absent differ.
  bool sameJson = json == other.json || (json && other.json && writtenText(*json) == writtenText(*other.json));
  return type == other.type && number == other.number && label == other.label &&
         displayNumber == other.displayNumber && sameJson;
}
