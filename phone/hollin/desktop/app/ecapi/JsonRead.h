#pragma once
// The one typed reading of the core's JSON that every decoder of the user
// interface uses. An integer field takes only a number its type holds
// exactly (3.0 is 3; 2.5, -1 for an unsigned field and 2^32 for a 32-bit
// one are not); a truth value takes true, false and the numbers 1 and 0; a
// text takes only a string; null is a value of another type. A key is
// read by one of three rules: required (a failure is recorded and the
// record is refused), optional (absent when missing or mistyped) or
// defaulted (a fixed value when missing or mistyped).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonValue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

std::optional<int64_t> jsonInt64(const JsonValue *value);
std::optional<uint64_t> jsonUInt64(const JsonValue *value);
std::optional<uint32_t> jsonUInt32(const JsonValue *value);
std::optional<bool> jsonTruth(const JsonValue *value);
std::optional<std::string> jsonText(const JsonValue *value);

// Reads the keys of one object; the first failure of a required key is
// kept for the caller's log line, and ok() turns false.
class JsonReader {
 public:
  explicit JsonReader(const JsonObject &object) : object_(object) {}

  const JsonValue *find(std::string_view key) const { return object_.find(key, &cursor_); }

  int64_t int64(std::string_view key) { return required(key, jsonInt64(find(key)), "an integer"); }
  uint32_t uint32(std::string_view key) { return required(key, jsonUInt32(find(key)), "an unsigned 32-bit integer"); }
  uint64_t uint64(std::string_view key) { return required(key, jsonUInt64(find(key)), "an unsigned 64-bit integer"); }
  bool truth(std::string_view key) { return required(key, jsonTruth(find(key)), "a truth value"); }
  std::string text(std::string_view key) { return required(key, jsonText(find(key)), "a text"); }
  // The object or array under the key; an empty one after a failure.
  const JsonObject &object(std::string_view key);
  const JsonArray &array(std::string_view key);

  std::optional<int64_t> optionalInt64(std::string_view key) const { return jsonInt64(find(key)); }
  std::optional<uint32_t> optionalUInt32(std::string_view key) const { return jsonUInt32(find(key)); }
  std::optional<uint64_t> optionalUInt64(std::string_view key) const { return jsonUInt64(find(key)); }
  std::optional<bool> optionalTruth(std::string_view key) const { return jsonTruth(find(key)); }
  std::optional<std::string> optionalText(std::string_view key) const { return jsonText(find(key)); }
  const JsonObject *optionalObject(std::string_view key) const {
    const JsonValue *v = find(key);
    return v ? v->object() : nullptr;
  }

  // Records a failure found inside a nested record under the key.
  void failNested(std::string_view key, const std::string &why);
  bool ok() const { return failure_.empty(); }
  const std::string &failure() const { return failure_; }

 private:
  template <class T>
  T required(std::string_view key, std::optional<T> value, const char *wanted) {
    if (value) return *value;
    fail(key, wanted);
    return T{};
  }
  void fail(std::string_view key, const char *wanted);
  const JsonObject &object_;
  mutable size_t cursor_ = 0;
  std::string failure_;
};

// A value's type with its article, for log lines: "an array", "a string".
std::string jsonTypeWithArticle(const JsonValue &value);

// Why a key did not read, for log lines: "missing \"k\"" or "\"k\" is a
// string, not an integer".
std::string jsonKeyProblem(const JsonObject &object, std::string_view key, const char *wanted);

// The elements of a list read one by one: objects that decode are kept in
// order, non-objects are passed over, and an object that does not decode
// is dropped with one log line naming the list, its index and why.
// decode: std::optional<T>(const JsonObject &, std::string *why).
template <class T, class Decode>
std::vector<T> decodeElements(const JsonArray &array, std::string_view list, std::string_view tag,
                              std::string_view function, Decode decode) {
  std::vector<T> out;
  out.reserve(array.size());
  for (size_t i = 0; i < array.size(); i++) {
    const JsonObject *element = array[i].object();
    if (element == nullptr) continue;
    std::string why;
    if (std::optional<T> value = decode(*element, &why)) {
      out.push_back(std::move(*value));
    } else {
      logWarning(tag, function,
                 "Dropped element " + std::to_string(i) + " of \"" + std::string(list) + "\": " + clipForLog(why));
    }
  }
  return out;
}
