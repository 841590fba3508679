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

std::optional<JsonDocument> jsonDataToDocument(std::string_view data, std::string_view action) {
  // The name its log lines have always carried, which log readers match.
  static constexpr const char *fn = "jsonDataToDictionary(_:action:)";
  JsonDocument document;
  std::string error;
  if (document.read(data, true, &error)) {
    JsonView root = document.root();
    if (root.object()) return document;
    if (std::optional<std::string_view> s = root.string()) {
      logInfo("HTTP", fn, std::string(action) + ": Unexpected string response (" + clipForLog(*s) + ")");
    } else if (!root.isNull()) {
      logError("HTTP", fn, std::string(action) + ": Unexpected response type " + jsonTypeName(root) + "!!");
    }
    return std::nullopt;
  }
  // Every malformed reply takes the one clean-up, whatever made it malformed.
  logInfo("HTTP", fn, "Got invalid UTF8 in JSON. Attempting to clean.");
  std::string cleaned = cleanUtf8(data);
  bool read = document.read(cleaned, false, &error);
  if (read && document.root().object()) {
    logInfo("HTTP", fn, "Successfully deserialised JSON with invalid UTF8");
    return document;
  }
  // An array that reads after cleaning is no dictionary either.
  if (read && document.root().array()) error = std::string(action) + ": Unexpected response type array after cleaning";
  logError("HTTP", fn, "Couldn't deserialise JSON: " + error);
  return std::nullopt;
}
