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

#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

// What the rules see of a value.
struct JsonScalar {
  bool present = false;
  JsonKind kind = JsonKind::null;
  bool truth = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string_view text;
};
JsonScalar jsonScalar(JsonView value);

std::optional<int64_t> jsonInt64(const JsonScalar &value);
std::optional<uint64_t> jsonUInt64(const JsonScalar &value);
std::optional<uint32_t> jsonUInt32(const JsonScalar &value);
std::optional<bool> jsonTruth(const JsonScalar &value);
std::optional<std::string> jsonText(const JsonScalar &value);
inline std::optional<int64_t> jsonInt64(JsonView value) { return jsonInt64(jsonScalar(value)); }
inline std::optional<uint64_t> jsonUInt64(JsonView value) { return jsonUInt64(jsonScalar(value)); }
inline std::optional<uint32_t> jsonUInt32(JsonView value) { return jsonUInt32(jsonScalar(value)); }
inline std::optional<bool> jsonTruth(JsonView value) { return jsonTruth(jsonScalar(value)); }
inline std::optional<std::string> jsonText(JsonView value) { return jsonText(jsonScalar(value)); }

// Why a key did not read, for log lines: "missing \"k\"" or "\"k\" is a
// string, not an integer".
std::string jsonKeyProblem(const JsonObjectView &object, std::string_view key, const char *wanted);

// Reads the keys of one object; the first failure of a required key is
// kept for the caller's log line, and ok() turns false.
class JsonViewReader {
 public:
  using Value = JsonView;
  // The view is kept as it is: the one a reader is made from may be a temporary.
  explicit JsonViewReader(JsonObjectView object) : object_(object) {}

  JsonView find(std::string_view key) const { return object_.find(key, &cursor_); }

  int64_t int64(std::string_view key) { return required(key, jsonInt64(find(key)), "an integer"); }
  uint32_t uint32(std::string_view key) { return required(key, jsonUInt32(find(key)), "an unsigned 32-bit integer"); }
  uint64_t uint64(std::string_view key) { return required(key, jsonUInt64(find(key)), "an unsigned 64-bit integer"); }
  bool truth(std::string_view key) { return required(key, jsonTruth(find(key)), "a truth value"); }
  std::string text(std::string_view key) { return required(key, jsonText(find(key)), "a text"); }
  // The object or array under the key; an empty one after a failure.
  JsonObjectView object(std::string_view key) {
    JsonObjectView o = find(key).object();
    if (!o) fail(key, "a dictionary");
    return o;
  }
  JsonArrayView array(std::string_view key) {
    JsonArrayView a = find(key).array();
    if (!a) fail(key, "an array");
    return a;
  }

  std::optional<int64_t> optionalInt64(std::string_view key) const { return jsonInt64(find(key)); }
  std::optional<uint32_t> optionalUInt32(std::string_view key) const { return jsonUInt32(find(key)); }
  std::optional<uint64_t> optionalUInt64(std::string_view key) const { return jsonUInt64(find(key)); }
  std::optional<bool> optionalTruth(std::string_view key) const { return jsonTruth(find(key)); }
  std::optional<std::string> optionalText(std::string_view key) const { return jsonText(find(key)); }
  // A false view when missing or no object.
  JsonObjectView optionalObject(std::string_view key) const { return find(key).object(); }

  // Records a failure found inside a nested record under the key.
  void failNested(std::string_view key, const std::string &why) {
    if (failure_.empty()) failure_ = "in \"" + std::string(key) + "\": " + why;
  }
  bool ok() const { return failure_.empty(); }
  const std::string &failure() const { return failure_; }

 private:
  template <class T>
  T required(std::string_view key, std::optional<T> value, const char *wanted) {
    if (value) return *value;
    fail(key, wanted);
    return T{};
  }
  void fail(std::string_view key, const char *wanted) {
    if (failure_.empty()) failure_ = jsonKeyProblem(object_, key, wanted);
  }
  JsonObjectView object_;
  mutable const arbitree_node *cursor_ = nullptr;
  std::string failure_;
};

// A value's type with its article, for log lines: "an array", "a string".
std::string jsonTypeWithArticle(JsonView value);

inline std::optional<JsonObjectView> jsonElementObject(JsonView element) {
  JsonObjectView o = element.object();
  return o ? std::optional<JsonObjectView>(o) : std::nullopt;
}

// The elements of a list read one by one: objects that decode are kept in
// order, non-objects are passed over, and an object that does not decode
// is dropped with one log line naming the list, its index and why.
// decode: std::optional<T>(JsonObjectView, std::string *why).
template <class T, class Array, class Decode>
std::vector<T> decodeElements(const Array &array, std::string_view list, std::string_view tag,
                              std::string_view function, Decode decode) {
  std::vector<T> out;
  out.reserve(array.size());
  size_t i = 0;
  for (auto it = array.begin(); it != array.end(); ++it, i++) {
    auto element = jsonElementObject(*it);
    if (!element) continue;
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
