#pragma once
// A reply's text read into its record as its request reads it: in place,
// the record decoding views of the tree.

#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

template <class Record>
std::optional<Record> readReplyRecord(std::string_view text, std::string_view action, std::string *why) {
  std::optional<JsonDocument> doc = jsonDataToDocument(text, action);
  return doc ? Record::decode(doc->root().object(), why) : std::nullopt;
}
