#pragma once
// What the stand-in upgrade server is told to answer, in the tests of the
// upgrade controller and of whole upgrades.

#include <cstdint>
#include <cstdio>
#include <string>

// The version word of a build: a release (kind 7), major.minor.patch.
constexpr uint32_t upgrade_version_word(unsigned major, unsigned minor, unsigned patch) {
  return 7u << 29 | major << 23 | minor << 16 | patch << 8;
}

inline std::string upgrade_hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%X", v);
  return text;
}

// A complete configuration reply requiring the build version and revision.
inline std::string upgrade_reply(uint32_t version, uint32_t revision, const std::string &evsip = "192.0.2.5") {
  return "EVSIPADD=" + evsip + ",EVSIPPORT=5151,EVSIP_VERSION=0.15,FIRMWARE=" + upgrade_hex(version) +
         ",FWREVISION=" + std::to_string(revision);
}

// A JSON string of text.
inline std::string upgrade_json_text(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}
