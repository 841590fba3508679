#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

#include <cmath>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

namespace {

// A whole number as a double, in the range [low, high).
bool wholeIn(double d, double low, double high) { return std::isfinite(d) && std::trunc(d) == d && d >= low && d < high; }

const JsonObject &emptyObject() {
  static const JsonObject empty;
  return empty;
}

const JsonArray &emptyArray() {
  static const JsonArray empty;
  return empty;
}

}  // namespace

std::optional<int64_t> jsonInt64(const JsonValue *value) {
  if (value == nullptr) return std::nullopt;
  if (const int64_t *i = value->integer()) return *i;
  if (const uint64_t *u = value->unsignedInteger())
    return *u <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(static_cast<int64_t>(*u)) : std::nullopt;
  if (const double *d = value->floating())
    if (wholeIn(*d, -9223372036854775808.0, 9223372036854775808.0)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<uint64_t> jsonUInt64(const JsonValue *value) {
  if (value == nullptr) return std::nullopt;
  if (const int64_t *i = value->integer()) return *i >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(*i)) : std::nullopt;
  if (const uint64_t *u = value->unsignedInteger()) return *u;
  if (const double *d = value->floating())
    if (wholeIn(*d, 0.0, 18446744073709551616.0)) return static_cast<uint64_t>(*d);
  return std::nullopt;
}

std::optional<uint32_t> jsonUInt32(const JsonValue *value) {
  std::optional<uint64_t> u = jsonUInt64(value);
  if (!u || *u > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*u);
}

std::optional<bool> jsonTruth(const JsonValue *value) {
  if (value == nullptr) return std::nullopt;
  if (const bool *b = value->boolean()) return *b;
  std::optional<int64_t> i = jsonInt64(value);
  if (i && (*i == 0 || *i == 1)) return *i == 1;
  return std::nullopt;
}

std::optional<std::string> jsonText(const JsonValue *value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string *s = value->string()) return *s;
  return std::nullopt;
}

std::string jsonTypeWithArticle(const JsonValue &value) {
  return std::string(value.array() ? "an " : "a ") + jsonTypeName(value);
}

std::string jsonKeyProblem(const JsonObject &object, std::string_view key, const char *wanted) {
  const JsonValue *v = object.find(key);
  std::string name = "\"" + std::string(key) + "\"";
  if (v == nullptr) return "missing " + name;
  std::string problem = name + " is " + jsonTypeWithArticle(*v);
  if (!v->object() && !v->array()) {
    std::string shown = describeJson(*v, true);
    problem += " (" + (shown.size() > 40 ? shown.substr(0, 40) + "..." : shown) + ")";
  }
  return problem + ", not " + wanted;
}

void JsonReader::fail(std::string_view key, const char *wanted) {
  if (failure_.empty()) failure_ = jsonKeyProblem(object_, key, wanted);
}

void JsonReader::failNested(std::string_view key, const std::string &why) {
  if (failure_.empty()) failure_ = "in \"" + std::string(key) + "\": " + why;
}

const JsonObject &JsonReader::object(std::string_view key) {
  const JsonValue *v = find(key);
  if (v != nullptr && v->object()) return *v->object();
  fail(key, "a dictionary");
  return emptyObject();
}

const JsonArray &JsonReader::array(std::string_view key) {
  const JsonValue *v = find(key);
  if (v != nullptr && v->array()) return *v->array();
  fail(key, "an array");
  return emptyArray();
}
