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

// Secrets are withheld at every depth, and a nested URI is cut as at the top.
JsonMemberForm loggedMember(const JsonMember &m, std::string *shown) {
  if (isSecret(m.key)) return JsonMemberForm::withheld;
  if (m.key != "uri") return JsonMemberForm::ordinary;
  *shown = describeJsonText(uriSummary(m.value));
  return JsonMemberForm::replaced;
}

// The shortest decimal text that reads back to the same double, in plain
// notation (no exponent).
std::string shortestPlainDecimal(double value) {
  char text[400];
  auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, r.ec == std::errc() ? r.ptr : text);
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
    else describeJson(m.value, false, &arguments, loggedMember);
  }
  return "Sending ECAPI " + name + " " + std::string(kind) + " with " + arguments;
}

void EcapiAction::logEcapiAction(std::string_view kind, const JsonBuilder &dictionary) const {
  logInfo("ECAPI", "logEcapiAction", ecapiActionMessage(action(), kind, dictionary.members()));
}
