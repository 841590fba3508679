#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"

#include <QRegularExpression>

bool isValidEmail(const QString &text) {
  // Anchored at both ends, as a whole-text match. No character of the
  // pattern is a line break of any kind, so a pasted address that spans
  // lines is none.
  static const QRegularExpression pattern(
      QStringLiteral("\\A(?:%1+@%1+\\.%1+)\\z").arg(QStringLiteral("[^\\n\\x{0B}\\f\\r\\x{85}\\x{2028}\\x{2029}]")));
  return pattern.match(text).hasMatch();
}

std::string callRoleDescription(std::optional<uint32_t> role) {
  if (!role) return "nil";
  switch (*role) {
    case CALL_ROLE_NULL:
      return "CALL_ROLE_NULL";
    case CALL_ROLE_NONE:
      return "CALL_ROLE_NONE";
    case CALL_ROLE_PRESENTER:
      return "CALL_ROLE_PRESENTER";
    case CALL_ROLE_ATTENDEE:
      return "CALL_ROLE_ATTENDEE";
    case CALL_ROLE_MAX:
      return "CALL_ROLE_MAX";
    default:
      return "UNKNOWN CALL_ROLE=" + std::to_string(*role);
  }
}
