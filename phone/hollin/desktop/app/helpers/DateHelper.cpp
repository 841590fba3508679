/*
 * Builds the date, time and duration texts that screens share. Instants are turned into local time
 * first and then written in the current locale, while durations are rounded and put into texts
 * looked up through l10n. The weekday methods agree on one count, so that the number from
 * weekday() can index the list from weekdaySymbols(). The question of a 12-hour clock goes to ICU
 * instead of QLocale.
 */
#include "phone/hollin/desktop/app/helpers/DateHelper.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>

#include <QLocale>
#include <QRegularExpression>
#include <cmath>
#include <memory>

#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

// Halves away from zero, as the texts were written for.
int64_t roundedDiv(int64_t numerator, int64_t denominator) {
  // 90 / 60 is 1.5 and gives 2, and 30 / 60 gives 1; the limits in durationString() rely on this
  // rounding.
  return static_cast<int64_t>(std::llround(static_cast<double>(numerator) / static_cast<double>(denominator)));
}

QString text(const char *key) { return l10n::localized(QString::fromLatin1(key)); }
QString text(const char *key, L10nArgs args) { return l10n::localizedFormat(QString::fromLatin1(key), args); }
std::optional<QString> textIfPresent(const char *key, L10nArgs args) {
  return l10n::localizedFormatIfPresent(QString::fromLatin1(key), args);
}

}  // namespace

DateHelper &DateHelper::shared() {
  static DateHelper helper;  // made once, also when two threads ask together
  return helper;
}

QStringList DateHelper::weekdaySymbols() const {
  QLocale locale;
  // Qt numbers Sunday 7, after Saturday, so it is put in front by hand and the loop adds days 1 to
  // 6.
  QStringList names{locale.dayName(Qt::Sunday)};
  for (int day = Qt::Monday; day <= Qt::Saturday; ++day) names.append(locale.dayName(day));
  return names;
}

QStringList DateHelper::monthSymbols() const {
  QLocale locale;
  QStringList names;
  for (int month = 1; month <= 12; ++month) names.append(locale.monthName(month));
  return names;
}

int DateHelper::weekday(const QDateTime &date) const {
  int qtDay = calendar_.dayOfWeek(date.toLocalTime().date());  // 1 = Monday
  // Sunday is 7 in Qt and becomes 7 % 7 + 1 = 1; Monday goes from 1 to 2 and Saturday from 6 to 7.
  return qtDay % 7 + 1;
}

// Joins an hours text and a minutes text, for languages that lack a combined one. 3660 gives the
// one-hour and one-minute texts with a space between; 7200 gives the hours text alone, because
// zero minutes add nothing.
QString DateHelper::composedDuration(int64_t s) {
  int64_t h = s / 3600;
  int64_t m = roundedDiv(s % 3600, 60);
  QString out = (s >= 3600 && s < 7200) ? text("duration_one_hour") : text("duration_hours", {h});
  if (m == 1) out += ' ' + text("duration_one_minute");
  if (m >= 2) out += ' ' + text("duration_minutes", {m});
  return out;
}

// Picks the text by size, and the order of the tests matters because each one relies on the
// smaller values being gone. 89 is still one minute, while 90 rounds to 2 minutes; 3629 is one
// hour, and 3630 is the first value whose rest rounds up to a minute.
QString DateHelper::durationString(int64_t s) {
  if (s == 0 || s == 1) return text("duration_one_second");
  if (s < 60) return text("duration_seconds", {s});
  if (s < 90) return text("duration_one_minute");
  if (s < 3600) return text("duration_minutes", {roundedDiv(s, 60)});
  if (s < 3630) return text("duration_one_hour");
  // Where the tables lack the combined text, the joined one stands in. The argument of value_or()
  // is evaluated either way, so composedDuration() runs even when its result is not used.
  if (s < 3720) return textIfPresent("duration_one_hour_one_minute", {}).value_or(composedDuration(s));
  if (s < 7200) {
    return textIfPresent("duration_one_hour_minutes", {roundedDiv(s - 3600, 60)}).value_or(composedDuration(s));
  }
  int64_t h = s / 3600;
  int64_t m = roundedDiv(s % 3600, 60);
  if (m == 0) return textIfPresent("duration_hours", {h}).value_or(composedDuration(s));
  if (m == 1) return textIfPresent("duration_hours_one_minute", {h}).value_or(composedDuration(s));
  return text("duration_hours_minutes", {h, m});
}

std::optional<bool> DateHelper::uses12HourClock() { return uses12HourClock(QLocale()); }

std::optional<bool> DateHelper::uses12HourClock(const QLocale &locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale icuLocale(locale.name().toLatin1().constData());
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icuLocale, status));
  if (U_FAILURE(status) || generator == nullptr) return std::nullopt;
  // The skeleton "j" asks ICU for the hour in the locale's preferred cycle. A pattern such as "h
  // a" has the am/pm letter, which the test below looks for, and "HH" has not.
  icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"j"), status);
  if (U_FAILURE(status) || pattern.isEmpty()) return std::nullopt;
  // The length is passed because ICU's buffer need not end in a zero.
  QString format = QString::fromUtf16(reinterpret_cast<const char16_t *>(pattern.getBuffer()), pattern.length());
  return format.toLower().contains('a');
}

std::optional<QDateTime> DateHelper::combine(const QDateTime &date, const QDateTime &time) const {
  // The day comes from one value and the hour and minute from the other, both read in local time.
  // Seconds are dropped: 30 April with 13:05:09 gives 30 April 13:05:00.
  QDate day = date.toLocalTime().date();
  QTime clock = time.toLocalTime().time();
  QDateTime out(day, QTime(clock.hour(), clock.minute(), 0), Qt::LocalTime);
  if (!out.isValid()) return std::nullopt;
  return out;
}

bool DateHelper::isSameDay(const std::optional<QDateTime> &a, const QDateTime &b) const {
  if (!a) return false;
  return a->toLocalTime().date() == b.toLocalTime().date();
}

QString DateHelper::weekdayName(const QDateTime &date) const {
  QStringList names = weekdaySymbols();
  int day = weekday(date);
  return day >= 1 && day <= names.size() ? names[day - 1] : QString();
}

QString DateHelper::timeText(const QDateTime &date) {
  // The short style of the plain C locale, which a desktop without a
  // language set runs in, alone carries seconds: they go, as in every
  // other locale's short style.
  static const QRegularExpression seconds(QStringLiteral("[:.]?s+"));
  QString pattern = QLocale().timeFormat(QLocale::ShortFormat);
  // A pattern with quoted words is left whole, since the expression would also take an "s" out of
  // such a word. Otherwise "HH:mm:ss" becomes "HH:mm".
  if (!pattern.contains('\'')) pattern.remove(seconds);
  return QLocale().toString(date.toLocalTime().time(), pattern);
}

QString DateHelper::dateText(const QDateTime &date, DateStyle style) {
  return QLocale().toString(date.toLocalTime().date(),
                            style == DateStyle::shortStyle ? QLocale::ShortFormat : QLocale::LongFormat);
}

QDateTime DateHelper::now() { return QDateTime::currentDateTime(); }
