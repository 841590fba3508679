#pragma once
// A reply the interface read in place, written out compactly again for a
// test's comparison or failure message.

#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

inline std::string replyText(JsonObjectView reply) {
  JsonBuilder copy;
  for (JsonMember m : reply) copy.set(m.key, m.value);
  return dataToJson(copy).value_or("<unwritable>");
}

inline std::string replyText(const std::optional<JsonDocument> &reply) {
  return reply ? replyText(reply->root().object()) : std::string("<no reply>");
}
