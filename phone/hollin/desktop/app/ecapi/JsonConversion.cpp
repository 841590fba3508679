#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// Drops ill-formed UTF-8 sequences and every U+FFFD, up to the first NUL.
std::string cleanUtf8(std::string_view data) {
  size_t nul = data.find('\0');
  if (nul != std::string_view::npos) data = data.substr(0, nul);
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // The longest well-formed sequence here, or one ill-formed byte dropped.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view seq = data.substr(i, len);
    if (seq.size() == len && isValidUtf8(seq)) {
      if (seq != "\xEF\xBF\xBD") out.append(seq);
      i += len;
    } else {
      i++;
    }
  }
  return out;
}

}  // namespace

const char *jsonTypeName(const JsonValue &value) {
  switch (value.kind()) {
    case JsonValue::Kind::null: return "null";
    case JsonValue::Kind::boolean: return "boolean";
    case JsonValue::Kind::integer:
    case JsonValue::Kind::unsignedInteger:
    case JsonValue::Kind::floating: return "number";
    case JsonValue::Kind::string: return "string";
    case JsonValue::Kind::array: return "array";
    case JsonValue::Kind::object: return "dictionary";
  }
  return "value";
}

std::optional<std::string> dataToJson(const JsonObject &dictionary) {
  std::string body, error;
  if (!jsonWrite(JsonValue(dictionary), &body, &error)) {
    logError("HTTP", "dataToJson", "Couldn't serialise JSON: " + error);
    return std::nullopt;
  }
  return body;
}

namespace {

// What the reply reader needs of either kind of reading.
struct ValueReading {
  JsonValue value;
  bool read(std::string_view data, bool fragments, std::string *error) { return parseJson(data, fragments, &value, error); }
  bool isObject() const { return value.object() != nullptr; }
  bool isArray() const { return value.array() != nullptr; }
  bool isNull() const { return value.isNull(); }
  const std::string *string() const { return value.string(); }
  const char *typeName() const { return jsonTypeName(value); }
  JsonObject take() { return value.takeObject(); }
};

struct DocumentReading {
  JsonDocument document;
  std::string text;
  bool read(std::string_view data, bool fragments, std::string *error) {
    return document.read(data, fragments, error);
  }
  bool isObject() const { return static_cast<bool>(document.root().object()); }
  bool isArray() const { return static_cast<bool>(document.root().array()); }
  bool isNull() const { return !document.root() || document.root().isNull(); }
  const std::string *string() {
    std::optional<std::string_view> s = document.root().string();
    if (!s) return nullptr;
    text = std::string(*s);
    return &text;
  }
  const char *typeName() const { return jsonTypeName(document.root()); }
  JsonDocument take() { return std::move(document); }
};

template <class Reading>
auto replyObject(std::string_view data, std::string_view action, Reading &reading)
    -> std::optional<decltype(reading.take())> {
  static constexpr const char *fn = "jsonDataToDictionary(_:action:)";
  std::string error;
  if (reading.read(data, true, &error)) {
    if (reading.isObject()) return reading.take();
    if (const std::string *s = reading.string()) {
      logInfo("HTTP", fn, std::string(action) + ": Unexpected string response (" + clipForLog(*s) + ")");
    } else if (!reading.isNull()) {
      logError("HTTP", fn, std::string(action) + ": Unexpected response type " + reading.typeName() + "!!");
    }
    return std::nullopt;
  }
  // Every malformed reply takes the one clean-up, whatever made it malformed.
  logInfo("HTTP", fn, "Got invalid UTF8 in JSON. Attempting to clean.");
  std::string cleaned = cleanUtf8(data);
  bool read = reading.read(cleaned, false, &error);
  if (read && reading.isObject()) {
    logInfo("HTTP", fn, "Successfully deserialised JSON with invalid UTF8");
    return reading.take();
  }
  // An array that reads after cleaning is no dictionary either.
  if (read && reading.isArray()) error = std::string(action) + ": Unexpected response type array after cleaning";
  logError("HTTP", fn, "Couldn't deserialise JSON: " + error);
  return std::nullopt;
}

}  // namespace

std::optional<JsonObject> jsonDataToDictionary(std::string_view data, std::string_view action) {
  ValueReading reading;
  return replyObject(data, action, reading);
}

std::optional<JsonDocument> jsonDataToDocument(std::string_view data, std::string_view action) {
  DocumentReading reading;
  return replyObject(data, action, reading);
}
