#pragma once
// Meeting times as the core keeps them: wall-clock texts
// "yyyy-MM-ddTHH:mm:ss" of the system's time zone. Qt 6.4 does not say how
// it resolves a wall time that a clock change skips or repeats, so the
// editor resolves them itself, the way the service's calendars do: a time
// in a gap takes the offset in force before the gap, a repeated time its
// first occurrence.

#include <QDate>
#include <QString>
#include <QTime>
#include <QTimeZone>
#include <cstdint>
#include <optional>

namespace MeetingClock {

struct Wall {
  QDate date;
  QTime time;
  bool operator==(const Wall &) const = default;
};

// The zone whose wall clock the texts are in (TZ, else the system's).
QTimeZone systemZone();

// Seconds since 1970 of a wall time; seconds of `time` count.
int64_t toInstant(const Wall &wall, const QTimeZone &zone);
Wall toWall(int64_t instant, const QTimeZone &zone);

// The meeting text form; absent unless the text is exactly of that form.
std::optional<Wall> parseText(const QString &text);
QString printText(const Wall &wall);
std::optional<int64_t> readText(const QString &text, const QTimeZone &zone);
QString writeText(int64_t instant, const QTimeZone &zone);

// The last day of a series: written year-month-day; read in that form or
// as a meeting text (of which the day counts).
QString writeUntil(const QDate &date);
std::optional<QDate> readUntil(const QString &text);

}  // namespace MeetingClock
