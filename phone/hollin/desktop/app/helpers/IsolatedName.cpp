/*
 * Filters direction controls out of a name and wraps the rest in an isolate.
 */
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"

namespace {

bool bidiControl(QChar c) {
  const char16_t u = c.unicode();
  return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

QString withoutBidiControls(const QString &name) {
  QString out;
  out.reserve(name.size());
  for (QChar c : name)
    if (!bidiControl(c)) out += c;
  return out;
}

QString isolatedName(const QString &name) {
  // Removal comes first: a U+2069 left inside the name would close the isolate early.
  return QChar(0x2068) + withoutBidiControls(name) + QChar(0x2069);
}
