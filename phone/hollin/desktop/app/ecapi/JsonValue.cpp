/*
 * Stores, compares, writes and describes JSON values that own their data. An object is a flat list
 * of key and value pairs searched from the front, so keys keep their order and a lookup takes time
 * in proportion to the size. set looks for its key before adding, while append does not and leaves
 * unique keys to the caller or to a later dropRepeatedKeys. jsonWrite and describeJson both
 * recurse by kind, but the first refuses what JSON cannot hold and the second shows it.
 */
#include "phone/hollin/desktop/app/ecapi/JsonValue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

void JsonObject::set(std::string key, JsonValue value) {
  for (Entry &e : entries_)
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  entries_.emplace_back(std::move(key), std::move(value));
}

// A repeated key stays in the list: find then gives its first value, and jsonWrite would write
// both members.
void JsonObject::append(std::string key, JsonValue value) { entries_.emplace_back(std::move(key), std::move(value)); }

void JsonObject::dropRepeatedKeys() {
  size_t n = entries_.size();
  if (n < 2) return;
  bool repeated = false;
  // Up to 32 keys are compared pairwise, at most 496 comparisons, which needs no allocation;
  // larger objects use a hash set.
  if (n <= 32) {
    for (size_t i = 1; i < n && !repeated; i++)
      for (size_t j = 0; j < i && !repeated; j++) repeated = entries_[i].first == entries_[j].first;
  } else {
    // The views point into the strings of entries_, so the entries must not move while this set
    // lives; it is gone before the move below.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const Entry &e : entries_)
      if (!seen.insert(e.first).second) repeated = true;
  }
  if (!repeated) return;
  std::vector<Entry> all = std::move(entries_);
  // Gives the moved-from vector a known empty state before set fills it again.
  entries_.clear();
  // Going through set keeps the first place and the last value: a:1, b:2, a:3 becomes a:3, b:2.
  for (Entry &e : all) set(std::move(e.first), std::move(e.second));
}

JsonObject JsonValue::takeObject() {
  JsonObject *o = std::get_if<JsonObject>(&v_);
  // The value remains an object afterwards, but its entries have been moved out.
  return o ? std::move(*o) : JsonObject();
}

const JsonValue *JsonObject::find(std::string_view key) const {
  for (const Entry &e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const JsonValue *JsonObject::find(std::string_view key, size_t *cursor) const {
  size_t n = entries_.size();
  // A cursor left after the last key equals n and starts again at 0. A failed search leaves the
  // cursor as it was.
  size_t start = *cursor < n ? *cursor : 0;
  for (size_t k = 0; k < n; k++) {
    // Wraps without a division: with 5 entries and start 3, k = 2 gives 5, which becomes index 0.
    size_t i = start + k < n ? start + k : start + k - n;
    const std::string &name = entries_[i].first;
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
      *cursor = i + 1;
      return &entries_[i].second;
    }
  }
  return nullptr;
}

// Order counts: a:1, b:2 differs from b:2, a:1. So does the number's kind, as a signed 1 and an
// unsigned 1 are different variant alternatives.
bool JsonObject::operator==(const JsonObject &other) const { return entries_ == other.entries_; }

bool JsonValue::isInteger() const {
  if (integer()) return true;
  if (const uint64_t *u = unsignedInteger()) return *u <= static_cast<uint64_t>(INT64_MAX);
  // The upper bound is exclusive because INT64_MAX has no exact double; the nearest is 2^63, which
  // would not fit. So 3.0 passes, while 2.5 and 2^63 do not.
  if (const double *d = floating())
    return std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0;
  return false;
}

// Call it after isInteger has said yes. Otherwise 2.5 is cut to 2, a double out of range is
// undefined behaviour, and a value that is no number gives 0, just like a real zero.
int64_t JsonValue::asInteger() const {
  if (const int64_t *i = integer()) return *i;
  if (const uint64_t *u = unsignedInteger()) return static_cast<int64_t>(*u);
  if (const double *d = floating()) return static_cast<int64_t>(*d);
  return 0;
}

namespace {

// JSON's escapes, or (for log lines) only those of the five characters
// that would make a quoted text ambiguous.
void appendQuoted(std::string_view s, std::string *out, bool json) {
  out->push_back('"');
  // Bytes are taken as unsigned, since with a signed char the bytes of multi-byte UTF-8 would be
  // negative and pass the test for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (json && c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out->append(esc);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void writeString(std::string_view s, std::string *out) { appendQuoted(s, out, true); }

bool writeValue(const JsonValue &v, std::string *out, std::string *error, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::null: out->append("null"); return true;
    case JsonValue::Kind::boolean: out->append(*v.boolean() ? "true" : "false"); return true;
    case JsonValue::Kind::integer: out->append(std::to_string(*v.integer())); return true;
    case JsonValue::Kind::unsignedInteger: out->append(std::to_string(*v.unsignedInteger())); return true;
    case JsonValue::Kind::floating: {
      double d = *v.floating();
      // Must come before to_chars, which would write such numbers as "nan" or "inf", neither of
      // them JSON.
      if (!std::isfinite(d)) {
        *error = "Invalid number value (" + std::string(std::isnan(d) ? "NaN" : "infinite") + ") in JSON write";
        return false;
      }
      char text[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // such as 0.1. It adds no NUL, so r.ptr marks the end.
      auto r = std::to_chars(text, text + sizeof text, d);
      out->append(text, r.ptr);
      // A whole double stays a double for the reader ("2.0", not "2").
      if (std::string_view(text, static_cast<size_t>(r.ptr - text)).find_first_of(".e") == std::string_view::npos)
        out->append(".0");
      return true;
    }
    case JsonValue::Kind::string:
      // Checked here because appendQuoted copies bytes from 0x80 up unchanged.
      if (!isValidUtf8(*v.string())) {
        *error = "Invalid UTF-8 in a string value";
        return false;
      }
      writeString(*v.string(), out);
      return true;
    case JsonValue::Kind::array:
    case JsonValue::Kind::object:
      // depth counts the containers around this one: the 512th level has depth 511 and is written,
      // the 513th has depth 512 and is refused.
      if (depth >= jsonMaxDepth) {
        *error = "Nesting deeper than " + std::to_string(jsonMaxDepth) + " levels";
        return false;
      }
      break;
  }
  if (const JsonArray *a = v.array()) {
    out->push_back('[');
    for (size_t i = 0; i < a->size(); i++) {
      if (i) out->push_back(',');
      if (!writeValue((*a)[i], out, error, depth + 1)) return false;
    }
    out->push_back(']');
    return true;
  }
  // Scalars have returned and arrays were handled above, so v.object() cannot be null here.
  out->push_back('{');
  bool first = true;
  for (const auto &[key, value] : *v.object()) {
    if (!first) out->push_back(',');
    first = false;
    if (!isValidUtf8(key)) {
      *error = "Invalid UTF-8 in a key";
      return false;
    }
    writeString(key, out);
    out->push_back(':');
    if (!writeValue(value, out, error, depth + 1)) return false;
  }
  out->push_back('}');
  return true;
}

void describeString(const std::string &s, std::string *out) { out->append(describeJsonText(s)); }

}  // namespace

// After a failure *out still holds the text written up to that point, so callers must look at the
// result before using it.
bool jsonWrite(const JsonValue &value, std::string *out, std::string *error) {
  out->clear();
  return writeValue(value, out, error, 0);
}

std::string describeJson(const JsonValue &value, bool quoted) {
  std::string out;
  switch (value.kind()) {
    case JsonValue::Kind::null: return "<null>";
    case JsonValue::Kind::boolean: return *value.boolean() ? "true" : "false";
    case JsonValue::Kind::integer: return std::to_string(*value.integer());
    case JsonValue::Kind::unsignedInteger: return std::to_string(*value.unsignedInteger());
    case JsonValue::Kind::floating: {
      char text[64];
      // Unlike jsonWrite, this shows 2.0 as "2" and lets NaN and infinity through as text.
      auto r = std::to_chars(text, text + sizeof text, *value.floating());
      return std::string(text, r.ptr);
    }
    case JsonValue::Kind::string:
      if (!quoted) return *value.string();
      describeString(*value.string(), &out);
      return out;
    case JsonValue::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue &v : *value.array()) {
        if (!first) out.append(", ");
        first = false;
        out.append(describeJson(v, true));
      }
      out.push_back(']');
      return out;
    }
    case JsonValue::Kind::object: {
      if (value.object()->empty()) return "[:]";
      out.push_back('[');
      bool first = true;
      for (const auto &[k, v] : *value.object()) {
        if (!first) out.append(", ");
        first = false;
        describeString(k, &out);
        out.append(": ").append(describeJson(v, true));
      }
      out.push_back(']');
      return out;
    }
  }
  return out;
}

JsonValue jsonShownValue(JsonView v) {
  // kind() reads through the node, so a view of nothing has to be caught first.
  if (!v) return JsonValue();
  switch (v.kind()) {
    case JsonKind::boolean: return JsonValue(*v.boolean());
    case JsonKind::integer: return JsonValue(static_cast<long long>(*v.integer()));
    case JsonKind::unsignedInteger: return JsonValue(static_cast<unsigned long long>(*v.unsignedInteger()));
    case JsonKind::floating: return JsonValue(*v.floating());
    case JsonKind::string: return JsonValue(*v.string());
    case JsonKind::array: {
      JsonArray a;
      for (JsonView e : v.array()) a.push_back(jsonShownValue(e));
      return JsonValue(std::move(a));
    }
    case JsonKind::object: {
      JsonObject o;
      // Keys and texts are copied, so the result outlives the tree. append is enough where the
      // tree holds a key once, as a JsonDocument's does.
      for (const JsonMember &m : v.object()) o.append(std::string(m.key), jsonShownValue(m.value));
      return JsonValue(std::move(o));
    }
    default: return JsonValue();
  }
}

// Lets the header's jsonInt64, jsonText and their like apply the JsonScalar rules to a JsonValue.
// Arrays and objects hand over their kind without their contents.
JsonScalar jsonScalar(const JsonValue *value) {
  JsonScalar s;
  if (value == nullptr) return s;
  // Set for a JSON null too, which keeps it apart from a missing value.
  s.present = true;
  switch (value->kind()) {
    case JsonValue::Kind::boolean: s.kind = JsonKind::boolean, s.truth = *value->boolean(); break;
    case JsonValue::Kind::integer: s.kind = JsonKind::integer, s.integer = *value->integer(); break;
    case JsonValue::Kind::unsignedInteger:
      s.kind = JsonKind::unsignedInteger, s.unsignedInteger = *value->unsignedInteger();
      break;
    case JsonValue::Kind::floating: s.kind = JsonKind::floating, s.floating = *value->floating(); break;
    case JsonValue::Kind::string: s.kind = JsonKind::string, s.text = *value->string(); break;
    case JsonValue::Kind::array: s.kind = JsonKind::array; break;
    case JsonValue::Kind::object: s.kind = JsonKind::object; break;
    case JsonValue::Kind::null: break;
  }
  return s;
}
