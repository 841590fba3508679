/*
 * Turns JSON values into C++ types without rounding or wrapping, and words the reason when a key
 * does not fit. jsonScalar first copies a value into a tagged struct, and the converters then look
 * only at its kind and the matching field. An empty optional means refusal; the 32-bit and truth
 * readings build on the 64-bit ones.
 */
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

#include <cmath>

namespace {

// A whole number as a double, in the range [low, high).
bool wholeIn(double d, double low, double high) { return std::isfinite(d) && std::trunc(d) == d && d >= low && d < high; }

std::string describedShort(JsonView v) {
  std::string shown = describeJson(v, true);
  return shown.size() > 40 ? shown.substr(0, 40) + "..." : shown;
}

// type: the value's type with its article, none when it is missing;
// shown: a scalar's text.
std::string keyProblem(std::string_view key, const char *wanted, const std::string &type, const std::string &shown) {
  std::string name = "\"" + std::string(key) + "\"";
  if (type.empty()) return "missing " + name;
  std::string problem = name + " is " + type;
  if (!shown.empty()) problem += " (" + shown + ")";
  return problem + ", not " + wanted;
}

}  // namespace

JsonScalar jsonScalar(JsonView value) {
  JsonScalar s;
  // The kind stays null here, so the converters refuse a missing value through their default case;
  // only present records that it was missing.
  if (!value) return s;
  s.present = true;
  s.kind = value.kind();
  switch (s.kind) {
    case JsonKind::boolean: s.truth = *value.boolean(); break;
    case JsonKind::integer: s.integer = *value.integer(); break;
    case JsonKind::unsignedInteger: s.unsignedInteger = *value.unsignedInteger(); break;
    case JsonKind::floating: s.floating = *value.floating(); break;
    // Borrows the characters, so the scalar must not outlive them; jsonText makes the copy.
    case JsonKind::string: s.text = *value.string(); break;
    default: break;
  }
  return s;
}

std::optional<int64_t> jsonInt64(const JsonScalar &v) {
  switch (v.kind) {
    case JsonKind::integer: return v.integer;
    case JsonKind::unsignedInteger:
      if (v.unsignedInteger <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.unsignedInteger);
      return std::nullopt;
    case JsonKind::floating:
      // The upper bound is excluded because 2^63 is a double but not an int64_t. The check must
      // precede the cast, which is undefined for values out of range.
      if (wholeIn(v.floating, -9223372036854775808.0, 9223372036854775808.0)) return static_cast<int64_t>(v.floating);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<uint64_t> jsonUInt64(const JsonScalar &v) {
  switch (v.kind) {
    case JsonKind::integer:
      if (v.integer >= 0) return static_cast<uint64_t>(v.integer);
      return std::nullopt;
    case JsonKind::unsignedInteger: return v.unsignedInteger;
    case JsonKind::floating:
      if (wholeIn(v.floating, 0.0, 18446744073709551616.0)) return static_cast<uint64_t>(v.floating);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<uint32_t> jsonUInt32(const JsonScalar &v) {
  std::optional<uint64_t> u = jsonUInt64(v);
  // 4294967296 is refused here; the cast alone would turn it into 0.
  if (!u || *u > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*u);
}

std::optional<bool> jsonTruth(const JsonScalar &v) {
  if (v.kind == JsonKind::boolean) return v.truth;
  // Going through jsonInt64 lets 1.0 count as true, while 2 and 0.5 are refused.
  std::optional<int64_t> i = jsonInt64(v);
  if (i && (*i == 0 || *i == 1)) return *i == 1;
  return std::nullopt;
}

std::optional<std::string> jsonText(const JsonScalar &v) {
  if (v.kind == JsonKind::string) return std::string(v.text);
  return std::nullopt;
}

std::string jsonTypeWithArticle(JsonView value) {
  return std::string(value.kind() == JsonKind::array ? "an " : "a ") + jsonTypeName(value);
}

std::string jsonKeyProblem(const JsonObjectView &object, std::string_view key, const char *wanted) {
  JsonView v = object.find(key);
  if (!v) return keyProblem(key, wanted, "", "");
  // Objects and arrays are named by type only, which keeps their contents out of the message.
  bool scalar = v.kind() != JsonKind::object && v.kind() != JsonKind::array;
  return keyProblem(key, wanted, jsonTypeWithArticle(v), scalar ? describedShort(v) : "");
}
