#pragma once
// Scripts of the recording fake of the local API built from reply bodies:
// each action answers its bodies in order, the last one repeating.

#include <map>
#include <string>
#include <vector>

inline std::string jsonQuoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string fakeScript(const std::map<std::string, std::vector<std::string>> &bodies) {
  std::string out = R"({"actions": {)";
  bool firstAction = true;
  for (const auto &[action, list] : bodies) {
    out += (firstAction ? "" : ", ") + jsonQuoted(action) + ": [";
    firstAction = false;
    for (size_t i = 0; i < list.size(); i++) out += (i ? ", " : "") + std::string(R"({"body": )") + jsonQuoted(list[i]) + "}";
    out += "]";
  }
  return out + "}}";
}
