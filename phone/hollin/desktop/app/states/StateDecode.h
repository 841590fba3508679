#pragma once
// What the part decoders share: the finished record or the reason it was
// refused, and the reading of their lists.

#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

constexpr const char *stateTag = "STATE";
constexpr const char *stateFunction = "init(json:)";

// The record when every required key read, else none with the reason.
template <class T, class Reader>
std::optional<T> finishRecord(const Reader &r, T record, std::string *why) {
  if (r.ok()) return record;
  *why = r.failure();
  return std::nullopt;
}

// The decodable objects of a list in order, each bad one dropped with a
// log line.
template <class T, class Array>
std::vector<T> stateElements(const Array &array, std::string_view list) {
  return decodeElements<T>(array, list, stateTag, stateFunction,
                           [](const auto &o, std::string *why) { return T::decode(o, why); });
}

// The objects of a part's list in order; elements that are not objects are
// passed over, and one object that does not decode refuses the whole part
// (recorded in r): a part is handed on whole or not at all.
template <class T>
std::vector<T> partElements(const JsonArrayView &array, std::string_view list, JsonViewReader &r) {
  std::vector<T> out;
  out.reserve(array.size());
  size_t i = 0;
  for (auto it = array.begin(); it != array.end() && r.ok(); ++it, i++) {
    JsonObjectView element = (*it).object();
    if (!element) continue;
    std::string why;
    if (std::optional<T> value = T::decode(element, &why)) out.push_back(std::move(*value));
    else r.failNested(std::string(list) + "[" + std::to_string(i) + "]", why);
  }
  return out;
}
