#pragma once
// JSON values of the user interface's requests and replies. Integers keep
// their sign and width (a signed and an unsigned 64-bit kind), so every id
// is sent exactly; objects keep their keys in the order they were set.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/Utf8.h"

class JsonValue;

class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  JsonObject() = default;
  // Takes the entries as they stand: for readers that check keys themselves.
  explicit JsonObject(std::vector<Entry> entries);
  // Sets the key's value, replacing what it held.
  void set(std::string key, JsonValue value);
  const JsonValue *find(std::string_view key) const;
  // The same, searching from *cursor on and wrapping round, and leaving
  // *cursor after the key found: readers that take keys in the order they
  // were written find each one at the first try.
  const JsonValue *find(std::string_view key, size_t *cursor) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Defined after JsonValue, whose size they need.
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  // Appends without looking for the key: for readers that check keys themselves.
  void append(std::string key, JsonValue value);
  // Of each key given more than once, keeps the last value at the place of
  // the first.
  void dropRepeatedKeys();
  void reserve(size_t n);
  bool operator==(const JsonObject &other) const;

 private:
  std::vector<Entry> entries_;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind { null, boolean, integer, unsignedInteger, floating, string, array, object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool v) : v_(v) {}
  JsonValue(int v) : v_(int64_t{v}) {}
  JsonValue(long v) : v_(int64_t{v}) {}
  JsonValue(long long v) : v_(int64_t{v}) {}
  JsonValue(unsigned v) : v_(uint64_t{v}) {}
  JsonValue(unsigned long v) : v_(uint64_t{v}) {}
  JsonValue(unsigned long long v) : v_(uint64_t{v}) {}
  JsonValue(double v) : v_(v) {}
  JsonValue(const char *v) : v_(std::string(v)) {}
  JsonValue(std::string v) : v_(std::move(v)) {}
  JsonValue(std::string_view v) : v_(std::string(v)) {}
  JsonValue(JsonArray v) : v_(std::move(v)) {}
  JsonValue(JsonObject v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isString() const { return kind() == Kind::string; }
  bool isObject() const { return kind() == Kind::object; }
  // A JSON number with no fraction that fits a signed 64-bit integer.
  bool isInteger() const;
  int64_t asInteger() const;
  const bool *boolean() const { return std::get_if<bool>(&v_); }
  const int64_t *integer() const { return std::get_if<int64_t>(&v_); }
  const uint64_t *unsignedInteger() const { return std::get_if<uint64_t>(&v_); }
  const double *floating() const { return std::get_if<double>(&v_); }
  const std::string *string() const { return std::get_if<std::string>(&v_); }
  const JsonArray *array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject *object() const { return std::get_if<JsonObject>(&v_); }
  // Makes this an empty string and gives it to be filled.
  std::string &makeString() { return v_.emplace<std::string>(); }
  // Makes this a value of one of the kinds in place, for readers.
  template <class T, class... Args>
  T &emplace(Args &&...args) {
    return v_.emplace<T>(std::forward<Args>(args)...);
  }
  // Moves the object out (an empty one when this is no object).
  JsonObject takeObject();
  bool operator==(const JsonValue &other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject> v_;
};

// Compact JSON text of a value; false (with the reason in *error) for a
// value JSON cannot hold: a number that is not finite, text that is not
// UTF-8, nesting deeper than jsonMaxDepth.
bool jsonWrite(const JsonValue &value, std::string *out, std::string *error);

// Deepest nesting of arrays and objects read or written.
constexpr int jsonMaxDepth = 512;

// The ordinary text form of a value for log lines: text itself at the top
// level, quoted with backslash escapes inside arrays ("[a, b]") and
// dictionaries ("[\"k\": v]", "[:]" when empty).
std::string describeJson(const JsonValue &value, bool quoted = false);

// Reads one JSON text; any top-level value when fragments are allowed, else
// only an object or array. False with the reason in *error.
bool parseJson(std::string_view data, bool allowFragments, JsonValue *out, std::string *error);

// A value read in place as such a value (none gives null).
JsonValue jsonShownValue(JsonView value);

JsonScalar jsonScalar(const JsonValue *value);
inline std::optional<int64_t> jsonInt64(const JsonValue *value) { return jsonInt64(jsonScalar(value)); }
inline std::optional<uint64_t> jsonUInt64(const JsonValue *value) { return jsonUInt64(jsonScalar(value)); }
inline std::optional<uint32_t> jsonUInt32(const JsonValue *value) { return jsonUInt32(jsonScalar(value)); }
inline std::optional<bool> jsonTruth(const JsonValue *value) { return jsonTruth(jsonScalar(value)); }
inline std::optional<std::string> jsonText(const JsonValue *value) { return jsonText(jsonScalar(value)); }

inline JsonObject::JsonObject(std::vector<Entry> entries) : entries_(std::move(entries)) {}
inline size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline std::vector<JsonObject::Entry>::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline std::vector<JsonObject::Entry>::const_iterator JsonObject::end() const { return entries_.end(); }
inline void JsonObject::reserve(size_t n) { entries_.reserve(n); }
