#include "phone/hollin/desktop/app/replies/ReplyDecode.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"

std::string shownCallerName(const std::string &name) {
  // Only names starting with the placeholders' "§" can change.
  if (name.rfind("\xc2\xa7", 0) != 0) return name;
  return l10n::callerName(QString::fromStdString(name)).toStdString();
}
