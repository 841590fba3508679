#pragma once
// A reply's text read into its record as its request reads it: in place
// when the record reads views of the tree, else through a dictionary.

#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

template <class Record>
std::optional<Record> readReplyRecord(std::string_view text, std::string_view action, std::string *why) {
  if constexpr (requires(const JsonObjectView &o) { Record::decode(o, why); }) {
    std::optional<JsonDocument> doc = jsonDataToDocument(text, action);
    return doc ? Record::decode(doc->root().object(), why) : std::nullopt;
  } else {
    std::optional<JsonObject> dict = jsonDataToDictionary(text, action);
    return dict ? Record::decode(*dict, why) : std::nullopt;
  }
}
