#pragma once
// What the part decoders share: the finished record or the reason it was
// refused, and the log line's place for dropped list elements.

#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

constexpr const char *stateTag = "STATE";
constexpr const char *stateFunction = "init(json:)";

// The record when every required key read, else none with the reason.
template <class T>
std::optional<T> finishRecord(const JsonReader &r, T record, std::string *why) {
  if (r.ok()) return record;
  *why = r.failure();
  return std::nullopt;
}

// The decodable objects of a list in order, each bad one dropped with a
// log line.
template <class T>
std::vector<T> stateElements(const JsonArray &array, std::string_view list) {
  return decodeElements<T>(array, list, stateTag, stateFunction,
                           [](const JsonObject &o, std::string *why) { return T::decode(o, why); });
}
