#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// Top-level keys whose values never reach the log: texts the user wrote,
// numbers, address lists, paths and keypad digits.
constexpr std::string_view unloggedKeys[] = {"action", "message", "title", "description",
                                             "phone_number", "emails", "path", "digits"};
// Secrets, withheld at every depth: activation codes, passwords and
// passcodes, keypad PINs.
constexpr std::string_view secretKeys[] = {"code", "password", "digits"};

bool isIn(std::string_view key, const std::string_view *begin, const std::string_view *end) {
  return std::find(begin, end, key) != end;
}
bool isSecret(std::string_view key) { return isIn(key, std::begin(secretKeys), std::end(secretKeys)); }

}  // namespace

// A URI shows its scheme and host only: its path and query can carry
// numbers, meeting ids and passcodes.
std::string uriSummary(std::string_view text) {
  size_t colon = text.find(':');
  bool schemeOk = colon != std::string_view::npos && colon > 0 && isalpha(static_cast<unsigned char>(text[0]));
  for (size_t i = 0; schemeOk && i < colon; i++) {
    char c = text[i];
    schemeOk = isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!schemeOk) return "<uri>";
  std::string out(text.substr(0, colon + 1));
  if (text.compare(colon + 1, 2, "//") != 0) return out;
  size_t start = colon + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // The port goes too; an IPv6 literal keeps its brackets.
  size_t close = authority.rfind(']');
  size_t portColon = authority.rfind(':');
  if (portColon != std::string::npos && (close == std::string::npos || portColon > close)) authority.erase(portColon);
  return out + "//" + authority;
}

std::string uriSummary(JsonView value) {
  std::optional<std::string_view> text = value.string();
  return text ? uriSummary(*text) : "<uri>";
}

std::string uriSummary(const std::string &text) { return uriSummary(std::string_view(text)); }

namespace {

// Only the five characters that would make a quoted text ambiguous are
// escaped.
const char *logEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

void appendQuoted(std::string_view s, std::string *out) {
  out->push_back('"');
  for (char c : s)
    if (const char *escape = logEscape(c)) out->append(escape);
    else out->push_back(c);
  out->push_back('"');
}

// The ordinary text form of a value: text itself at the top level, quoted
// inside arrays ("[a, b]") and dictionaries ("[\"k\": v]", "[:]" when
// empty), with the secrets taken out at every depth and a nested URI cut
// as at the top.
void describeShown(JsonView value, bool quoted, std::string *out) {
  switch (value.kind()) {
    case JsonKind::null: out->append("<null>"); return;
    case JsonKind::boolean: out->append(*value.boolean() ? "true" : "false"); return;
    case JsonKind::integer: out->append(std::to_string(*value.integer())); return;
    case JsonKind::unsignedInteger: out->append(std::to_string(*value.unsignedInteger())); return;
    case JsonKind::floating: {
      char text[64];
      auto r = std::to_chars(text, text + sizeof text, *value.floating());
      out->append(text, r.ptr);
      return;
    }
    case JsonKind::string:
      if (quoted) appendQuoted(*value.string(), out);
      else out->append(*value.string());
      return;
    case JsonKind::array: {
      out->push_back('[');
      bool first = true;
      for (JsonView v : value.array()) {
        if (!first) out->append(", ");
        first = false;
        describeShown(v, true, out);
      }
      out->push_back(']');
      return;
    }
    case JsonKind::object: {
      out->push_back('[');
      bool first = true;
      for (const JsonMember &m : value.object()) {
        if (isSecret(m.key)) continue;
        if (!first) out->append(", ");
        first = false;
        appendQuoted(m.key, out);
        out->append(": ");
        if (m.key == "uri") appendQuoted(uriSummary(m.value), out);
        else describeShown(m.value, true, out);
      }
      out->append(first ? ":]" : "]");
      return;
    }
  }
}

}  // namespace

std::string requestTag(long pid, double seconds) {
  std::string time = shortestPlainDecimal(seconds);
  if (time.find('.') == std::string::npos) time += ".0";
  return std::to_string(pid) + "@" + time;
}

std::string defaultRequestTag() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return requestTag(getpid(), static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
}

std::string ecapiActionMessage(const std::string &action, std::string_view kind, JsonObjectView dictionary) {
  std::string name = action, arguments;
  for (const JsonMember &m : dictionary) {
    if (m.key == "action" && m.value.string()) {
      name = *m.value.string();
      continue;
    }
    if (isIn(m.key, std::begin(unloggedKeys), std::end(unloggedKeys)) || isSecret(m.key)) continue;
    if (!arguments.empty()) arguments += ", ";
    arguments.append(m.key).append(": ");
    if (m.key == "uri") arguments += uriSummary(m.value);
    else describeShown(m.value, false, &arguments);
  }
  return "Sending ECAPI " + name + " " + std::string(kind) + " with " + arguments;
}

void EcapiAction::logEcapiAction(std::string_view kind, const JsonBuilder &dictionary) const {
  logInfo("ECAPI", "logEcapiAction", ecapiActionMessage(action(), kind, dictionary.members()));
}
