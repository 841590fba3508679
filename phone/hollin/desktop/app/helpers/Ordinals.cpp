/*
 * Formats a number by ICU's ordinal rules for Qt's default locale; an ICU error or an empty result
 * gives no value.
 */
#include "phone/hollin/desktop/app/helpers/Ordinals.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <QLocale>
#include <memory>

std::optional<QString> ordinalText(int64_t number) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(QLocale().name().toLatin1().constData());
  auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_ORDINAL, locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text;
  format->format(static_cast<int64_t>(number), text, status);
  if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
  // Both sides hold UTF-16; the length is passed because ICU's buffer need not end in a zero.
  return QString::fromUtf16(reinterpret_cast<const char16_t *>(text.getBuffer()), text.length());
}
