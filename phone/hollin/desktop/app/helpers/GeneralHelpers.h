#pragma once
// Small shared helpers: the e-mail address test, the call role's text for
// log lines, and the scene name of the meetings' join screen.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

// True when the whole text is something, "@", something, ".", something,
// with no line break anywhere: the one address rule of every screen.
bool isValidEmail(const QString &text);

// CALL_ROLE, shared with the core as an unsigned 32-bit value.
enum CALL_ROLE : uint32_t {
  CALL_ROLE_NULL = 0,
  CALL_ROLE_NONE = 1,
  CALL_ROLE_PRESENTER = 2,
  CALL_ROLE_ATTENDEE = 3,
  CALL_ROLE_MAX = 4,
};
// "nil" when absent, the role's name, or "UNKNOWN CALL_ROLE=<value>".
std::string callRoleDescription(std::optional<uint32_t> role);

namespace StoryboardIds {
inline const QString &meetingsJoinController() {
  static const QString id = QStringLiteral("MeetingsJoinController");
  return id;
}
}  // namespace StoryboardIds
