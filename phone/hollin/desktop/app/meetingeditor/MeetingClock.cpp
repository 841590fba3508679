/*
 * Converts between meeting texts, wall times and instants. Reading goes through parseText() and
 * then toInstant(); writing goes through toWall() and then printText(). Qt is asked only for the
 * offset at a known instant, never for the meaning of a wall time. Nothing is stored between
 * calls, and text that does not parse comes back as nullopt.
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingClock.h"

#include <QDateTime>

namespace MeetingClock {
namespace {

// The wall time counted as if it were UTC.
int64_t wallSeconds(const Wall &wall) {
  return QDateTime(wall.date, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() +
         wall.time.msecsSinceStartOfDay() / 1000;
}

int offsetAt(const QTimeZone &zone, int64_t instant) {
  return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(instant, QTimeZone::utc()));
}

// Accepts ASCII digits only, since toInt() alone would let a sign through, as in "+024". Callers
// check the length first, because the indexing here does not.
bool digitsAt(const QString &text, int from, int count) {
  for (int i = from; i < from + count; i++)
    if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) return false;
  return true;
}

// Looks at the first ten characters only; the callers check the total length.
std::optional<QDate> dateAt(const QString &text) {
  if (text.size() < 10 || !digitsAt(text, 0, 4) || text[4] != QLatin1Char('-') || !digitsAt(text, 5, 2) ||
      text[7] != QLatin1Char('-') || !digitsAt(text, 8, 2))
    return std::nullopt;
  QDate date(text.mid(0, 4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
  if (!date.isValid()) return std::nullopt;
  return date;
}

}  // namespace

QTimeZone systemZone() { return QTimeZone::systemTimeZone(); }

int64_t toInstant(const Wall &wall, const QTimeZone &zone) {
  int64_t local = wallSeconds(wall);
  // An invalid zone counts as UTC, here and in toWall().
  if (!zone.isValid()) return local;
  // The offsets a day either side cover any one change around this time.
  int before = offsetAt(zone, local - 86400);
  int after = offsetAt(zone, local + 86400);
  // A candidate holds if the zone really has that offset at that instant. London, 2024-10-27
  // 01:30: offsets 3600 and 0 both hold, and the earlier instant, 00:30 UTC, wins. On 2024-03-31
  // 01:30 neither holds, so the earlier offset 0 gives 01:30 UTC, which toWall() shows as 02:30.
  int64_t candidates[2] = {local - before, local - after};
  std::optional<int64_t> found;
  for (int64_t t : candidates)
    if (local - t == offsetAt(zone, t) && (!found || t < *found)) found = t;
  if (found) return *found;
  // Skipped by the clock: the offset before the change.
  return local - before;
}

Wall toWall(int64_t instant, const QTimeZone &zone) {
  int64_t local = instant + (zone.isValid() ? offsetAt(zone, instant) : 0);
  QDateTime utc = QDateTime::fromSecsSinceEpoch(local, QTimeZone::utc());
  return {utc.date(), utc.time()};
}

std::optional<Wall> parseText(const QString &text) {
  // The length test comes first so that the fixed positions after it exist.
  if (text.size() != 19 || text[10] != QLatin1Char('T') || text[13] != QLatin1Char(':') ||
      text[16] != QLatin1Char(':') || !digitsAt(text, 11, 2) || !digitsAt(text, 14, 2) || !digitsAt(text, 17, 2))
    return std::nullopt;
  std::optional<QDate> date = dateAt(text);
  if (!date) return std::nullopt;
  QTime time(text.mid(11, 2).toInt(), text.mid(14, 2).toInt(), text.mid(17, 2).toInt());
  if (!time.isValid()) return std::nullopt;
  return Wall{*date, time};
}

QString printText(const Wall &wall) {
  return wall.date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
         wall.time.toString(QStringLiteral("HH:mm:ss"));
}

std::optional<int64_t> readText(const QString &text, const QTimeZone &zone) {
  std::optional<Wall> wall = parseText(text);
  if (!wall) return std::nullopt;
  return toInstant(*wall, zone);
}

QString writeText(int64_t instant, const QTimeZone &zone) { return printText(toWall(instant, zone)); }

QString writeUntil(const QDate &date) { return date.toString(QStringLiteral("yyyy-MM-dd")); }

std::optional<QDate> readUntil(const QString &text) {
  // Ten characters can only be the plain day; any other length must be a complete meeting text, so
  // "2025-01-09T" is refused.
  if (text.size() == 10) return dateAt(text);
  if (std::optional<Wall> wall = parseText(text)) return wall->date;
  return std::nullopt;
}

}  // namespace MeetingClock
