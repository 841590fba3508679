// Texts built from values of the core's state: caller names, call-end
// reasons, sizes, do-not-disturb ends, day headers, meeting times, plurals
// and number captions.

#include <QLocale>
#include <cmath>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/DayHeaders.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

// Maps three exact placeholder names to table texts and hands back every other name unchanged, so
// an empty name stays empty. The match is case-sensitive and whole: a placeholder with a trailing
// blank would be shown as it stands.
QString l10n::callerName(const QString &name) {
  // The core's placeholders, compared whole and exactly (§ is U+00A7).
  if (name == QStringLiteral(u"\u00a7UNKNOWN")) return localized(QStringLiteral("call_caller_unknown"));
  if (name == QStringLiteral(u"\u00a7WITHHELD")) return localized(QStringLiteral("call_caller_withheld"));
  if (name == QStringLiteral(u"\u00a7VVM")) return localized(QStringLiteral("call_caller_voicemail"));
  return name;
}

// Reasons 2 to 9 pick the key at reason - 2, so 6 reads keys[4], "call_failed_busy". An absent
// reason, 0, 1 and anything from 10 up give the general "call_ended" text.
QString l10n::callFailedReason(std::optional<uint32_t> reason) {
  // The order is the mapping from reason to text. A key added or moved here shifts the meanings,
  // and the bounds in the test below have to grow with the array.
  static const char *const keys[] = {"call_failed_local_disconnected", "call_failed_remote_disconnected",
                                     "call_failed_denied",             "call_failed_unavailable",
                                     "call_failed_busy",               "call_failed_rejected",
                                     "call_failed_no_answer",          "call_failed_no_media"};
  if (reason && *reason >= 2 && *reason <= 9) return localized(QString::fromLatin1(keys[*reason - 2]));
  return localized(QStringLiteral("call_ended"));
}

// Divides by 1024 until the value fits its unit, then formats it with that unit's text. 1,536
// bytes give 1 for fileSize_KB, while 1,572,864 bytes give 1.5 for fileSize_MB. An absent size
// gives an empty string, but a size of 0 is formatted as bytes.
QString l10n::fileSize(std::optional<uint64_t> bytes) {
  if (!bytes) return QString();
  static const char *const keys[] = {"fileSize_B", "fileSize_KB", "fileSize_MB", "fileSize_GB", "fileSize_TB"};
  // Single precision, as the sizes were always shown: near a unit's end the
  // rounding carries into the next unit (1,073,741,823 bytes read 1.0 GB).
  float v = static_cast<float>(*bytes);
  int index = 0;
  if (*bytes >= 1024) {
    v /= 1024;
    ++index;
    // The bound on index keeps it inside keys. TB is the last unit, so 2^50 bytes are shown as
    // 1024 of TB.
    while (v >= 1024 && index < 4) {
      v /= 1024;
      ++index;
    }
  }
  L10nArgs args;
  // The argument's kind has to fit the conversion in the table text, as format leaves a mismatch
  // unreplaced: bytes and KB need a whole-number conversion such as %d, MB and above need %f.
  // Whole units are cut, not rounded, so 2,047 bytes count as 1 KB.
  if (index < 2) {
    args.emplace_back(static_cast<int64_t>(std::trunc(v)));
  } else {
    args.emplace_back(static_cast<double>(v));
  }
  return localizedFormat(QString::fromLatin1(keys[index]), args);
}

// Chooses among three texts by local calendar day, not by hours left: at 23:50 an end at 00:10
// already reads as tomorrow. An end on an earlier day also takes the form with the date.
QString l10n::doNotDisturbUntil(uint64_t secondsSince1970, const QDateTime &now) {
  // Beyond what a date can hold, the end reads as the last representable day.
  const int64_t limit = 253402300799;  // 9999-12-31 23:59:59 UTC
  // The comparison is made unsigned, before the cast; a value above the signed range would
  // otherwise turn negative and pass as a date before 1970.
  int64_t seconds = secondsSince1970 > static_cast<uint64_t>(limit) ? limit : static_cast<int64_t>(secondsSince1970);
  QDateTime end = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
  // Both dates are taken in local time, so comparing them is meaningful even when now arrives in
  // UTC.
  QDate today = now.toLocalTime().date();
  QString time = DateHelper::timeText(end);
  if (end.date() == today) return localizedFormat(QStringLiteral("presence_dnd_until_today"), {time});
  if (end.date() == today.addDays(1)) return localizedFormat(QStringLiteral("presence_dnd_until_tomorrow"), {time});
  return localizedFormat(QStringLiteral("presence_dnd_until_date"),
                         {DateHelper::dateText(end, DateHelper::DateStyle::shortStyle), time});
}

std::optional<QString> l10n::dayHeader(const QDateTime &date, const std::optional<QDateTime> &after,
                                       const QDateTime &now) {
  return DayHeaders(now).header(date, after);
}

// A started meeting uses one format with both times as %@ arguments; otherwise the two times are
// joined around a separator text from the tables, with blanks added here.
QString l10n::meetingTimes(bool started, const QDateTime &start, const QDateTime &end) {
  QString from = DateHelper::timeText(start);
  QString to = DateHelper::timeText(end);
  if (started) return localizedFormat(QStringLiteral("meetings_started_times"), {from, to});
  return from + ' ' + localized(QStringLiteral("meeting_edit_startTime_endTime_separator")) + ' ' + to;
}

// Only a count of exactly 1 takes "_plural_0"; 0, 2 and negative counts take "_plural_1".
QString l10n::pluralText(const QString &stem, int64_t count) {
  return localized(stem + (count == 1 ? QStringLiteral("_plural_0") : QStringLiteral("_plural_1")));
}

// The count only selects the text. A number that should appear in it has to be passed in args too,
// and is written without grouping, such as 1200.
QString l10n::pluralFormat(const QString &stem, int64_t count, const L10nArgs &args) {
  return formatWithoutLocale(pluralText(stem, count), args);
}

// The count goes in as text already grouped for the user's locale, so the table text has to hold
// %@; a %d would find a string and stay as written.
QString l10n::pluralCount(const QString &stem, int64_t count) {
  return formatWithoutLocale(pluralText(stem, count), {decimalText(count)});
}

// The last two texts are joined with "and", the earlier ones with commas: a, b, c gives "a, b and
// c", and two texts give "a and b".
QString l10n::joinedList(const QStringList &texts) {
  if (texts.isEmpty()) return QString();
  if (texts.size() == 1) return texts.front();
  return texts.mid(0, texts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + texts.back();
}

QString l10n::decimalText(int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)); }

QString l10n::decimalText(uint64_t value) { return QLocale().toString(static_cast<qulonglong>(value)); }

// Goes by the stored type, not by what could be converted, so a string "12" or a bool gives
// nothing.
std::optional<QString> l10n::decimalText(const QVariant &value) {
  switch (value.typeId()) {
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    // The braces select the int64_t overload. On platforms where int64_t is long, a plain
    // qlonglong would match several overloads equally well.
    case QMetaType::LongLong: return decimalText(int64_t{value.toLongLong()});
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong: return decimalText(uint64_t{value.toULongLong()});
    case QMetaType::Float:
    case QMetaType::Double: break;
    default: return std::nullopt;
  }
  QLocale locale;
  // Three digits are always written and the trailing zeros cut afterwards: in US English 1234.5
  // goes from "1,234.500" to "1,234.5".
  QString text = locale.toString(value.toDouble(), 'f', 3);
  const QString point = locale.decimalPoint();
  // Infinity and NaN are excluded because their text has no fraction to trim.
  if (const qsizetype at = text.lastIndexOf(point); at >= 0 && std::isfinite(value.toDouble())) {
    qsizetype end = text.size();
    while (end > at + point.size() && text[end - 1] == QLatin1Char('0')) end--;
    // When only zeros followed the point, the point goes too, so 2.0 reads "2" and not "2.".
    if (end == at + point.size()) end = at;
    text.truncate(end);
  }
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// The key is built at run time. A plan without a text comes back as the whole key, since localized
// returns its key on a miss.
QString l10n::planName(const QString &plan) { return localized(QStringLiteral("account_plan_planName_") + plan); }

// Types 0, 2 and anything above 5 are labelled as external. Each lookup carries an English word,
// so a missing text never shows the raw key.
QString l10n::contactNumberLabel(uint32_t type) {
  switch (type) {
    case 1:
      return localizedIfPresent(QStringLiteral("contact_number_extension")).value_or(QStringLiteral("Extension"));
    case 3:
      return localizedIfPresent(QStringLiteral("contact_number_mobile")).value_or(QStringLiteral("Mobile"));
    case 4:
      return localizedIfPresent(QStringLiteral("contact_number_work")).value_or(QStringLiteral("Work"));
    case 5:
      return localizedIfPresent(QStringLiteral("contact_number_home")).value_or(QStringLiteral("Home"));
    default:
      return localizedIfPresent(QStringLiteral("contact_number_external")).value_or(QStringLiteral("External"));
  }
}

// Names match exactly, and "Video" and "Cloud" share one label. An unlisted name, or a listed one
// whose text is missing, is returned as given.
QString l10n::contactNumberLabel(const QString &typeName) {
  static const QHash<QString, QString> keys = {
      {"Email", "contact_number_email"}, {"Extension", "contact_number_extension"},
      {"Home", "contact_number_home"},   {"Mobile", "contact_number_mobile"},
      {"Other", "contact_number_other"}, {"Video", "contact_number_video"},
      {"Cloud", "contact_number_video"}, {"Work", "contact_number_work"},
      {"External", "contact_number_external"}};
  auto key = keys.constFind(typeName);
  if (key == keys.constEnd()) return typeName;
  return localizedIfPresent(*key).value_or(typeName);
}
