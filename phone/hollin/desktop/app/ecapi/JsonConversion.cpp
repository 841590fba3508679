#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

#include <cstring>

#include "base/json/json.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

constexpr const char *unreadable = "The data couldn't be read because it isn't in the correct format.";

// False when the text holds a NUL byte or nests too deep; strings are
// skipped with their escapes.
bool shallowAndNulFree(std::string_view data, std::string *error) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : data) {
    if (c == '\0') {
      *error = std::string(unreadable) + " (NUL byte)";
      return false;
    }
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > jsonMaxDepth) {
        *error = "Nesting deeper than " + std::to_string(jsonMaxDepth) + " levels";
        return false;
      }
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return true;
}

JsonValue fromNode(const arbitree_node *node) {
  switch (arbitree_get_type(node)) {
    case ARBITREE_BOOLEAN: return JsonValue(arbitree_get_boolean(node));
    case ARBITREE_INTEGER: return JsonValue(static_cast<long long>(arbitree_get_integer(node)));
    case ARBITREE_FLOATING: return JsonValue(arbitree_get_floating(node));
    case ARBITREE_STRING: return JsonValue(std::string(arbitree_get_string(node), arbitree_string_length(node)));
    case ARBITREE_ARRAY: {
      JsonArray a;
      uint32_t count = 0;
      if (arbitree_array_size(node, &count) == ERROR_SUCCESS) a.reserve(count);
      arbitree_node *cursor = nullptr;
      while (arbitree_iterate_array(node, &cursor) == ERROR_SUCCESS && cursor) a.push_back(fromNode(cursor));
      return JsonValue(std::move(a));
    }
    case ARBITREE_OBJECT: {
      JsonObject o;
      arbitree_node *cursor = nullptr;
      size_t count = 0;
      while (arbitree_iterate_object(node, &cursor) == ERROR_SUCCESS && cursor) count++;
      o.reserve(count);
      cursor = nullptr;
      // A key given twice keeps its last value, as the platform readers do;
      // the core never repeats one, so keys are appended and repeats mended
      // only when there are any.
      while (arbitree_iterate_object(node, &cursor) == ERROR_SUCCESS && cursor)
        o.append(arbitree_get_tag(cursor), fromNode(cursor));
      o.dropRepeatedKeys();
      return JsonValue(std::move(o));
    }
    default: return JsonValue();
  }
}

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

bool parseJson(std::string_view data, bool allowFragments, JsonValue *out, std::string *error) {
  if (!shallowAndNulFree(data, error)) return false;
  if (!isValidUtf8(data)) {
    *error = std::string(unreadable) + " (invalid UTF-8)";
    return false;
  }
  std::string text(data);
  arbitree tree;
  if (arbitree_init_dynamic(&tree, text.size() * 2 + 256) != ERROR_SUCCESS) {
    *error = "Out of memory reading JSON";
    return false;
  }
  bool ok = arbitree_from_json(&tree, text.c_str()) == ERROR_SUCCESS;
  if (ok) {
    *out = fromNode(arbitree_get_root(&tree));
    if (!allowFragments && !out->object() && !out->array()) {
      *error = "JSON text did not start with array or object and option to allow fragments not set.";
      ok = false;
    }
  } else {
    *error = unreadable;
  }
  arbitree_destroy(&tree);
  return ok;
}

std::optional<std::string> dataToJson(const JsonObject &dictionary) {
  std::string body, error;
  if (!jsonWrite(JsonValue(dictionary), &body, &error)) {
    logError("HTTP", "dataToJson", "Couldn't serialise JSON: " + error);
    return std::nullopt;
  }
  return body;
}

std::optional<JsonObject> jsonDataToDictionary(std::string_view data, std::string_view action) {
  static constexpr const char *fn = "jsonDataToDictionary(_:action:)";
  JsonValue value;
  std::string error;
  if (parseJson(data, true, &value, &error)) {
    if (value.object()) return value.takeObject();
    if (const std::string *s = value.string()) {
      logInfo("HTTP", fn, std::string(action) + ": Unexpected string response (" + clipForLog(*s) + ")");
    } else if (!value.isNull()) {
      logError("HTTP", fn, std::string(action) + ": Unexpected response type " + jsonTypeName(value) + "!!");
    }
    return std::nullopt;
  }
  // Every malformed reply takes the one clean-up, whatever made it malformed.
  logInfo("HTTP", fn, "Got invalid UTF8 in JSON. Attempting to clean.");
  std::string cleaned = cleanUtf8(data);
  if (parseJson(cleaned, false, &value, &error) && value.object()) {
    logInfo("HTTP", fn, "Successfully deserialised JSON with invalid UTF8");
    return value.takeObject();
  }
  // An array that reads after cleaning is no dictionary either.
  if (value.array()) error = std::string(action) + ": Unexpected response type array after cleaning";
  logError("HTTP", fn, "Couldn't deserialise JSON: " + error);
  return std::nullopt;
}
