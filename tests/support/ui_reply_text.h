#pragma once
// A reply's text read into its record as its request reads it (in place, the
// record decoding views of the tree), and a reply read in place written out
// compactly again for a test's comparison or failure message.

#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

template <class Record>
std::optional<Record> readReplyRecord(std::string_view text, std::string_view action, std::string *why) {
  std::optional<JsonDocument> doc = jsonDataToDocument(text, action);
  return doc ? Record::decode(doc->root().object(), why) : std::nullopt;
}

inline std::string replyText(JsonObjectView reply) {
  JsonBuilder copy;
  for (JsonMember m : reply) copy.set(m.key, m.value);
  return dataToJson(copy).value_or("<unwritable>");
}

inline std::string replyText(const std::optional<JsonDocument> &reply) {
  return reply ? replyText(reply->root().object()) : std::string("<no reply>");
}
