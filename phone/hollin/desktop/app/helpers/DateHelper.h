#pragma once
// One shared calendar and date formatter, and the date and duration texts
// several screens share. Dates are QDateTime values shown in the local time
// zone; texts follow the user's current locale (QLocale's default, which
// follows later changes). Weekdays count as in the calendar the texts were
// written for: 1 = Sunday ... 7 = Saturday.

#include <QCalendar>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

class DateHelper {
 public:
  enum class DateStyle { shortStyle, longStyle };

  static DateHelper &shared();

  // The formatter's locale: always the current one.
  QLocale localDateFormatter() const { return QLocale(); }
  // The calendar as it was when the helper was made.
  const QCalendar &calendar() const { return calendar_; }

  // Weekday names, Sunday first, and month names, January first.
  QStringList weekdaySymbols() const;
  QStringList monthSymbols() const;
  // 1 = Sunday ... 7 = Saturday, in the local time zone.
  int weekday(const QDateTime &date) const;

  static QString durationString(int64_t seconds);
  static QString composedDuration(int64_t seconds);
  // Whether the locale's preferred hour format shows am/pm; absent when
  // the locale has no such format.
  static std::optional<bool> uses12HourClock();
  static std::optional<bool> uses12HourClock(const QLocale &locale);
  std::optional<QDateTime> combine(const QDateTime &date, const QDateTime &time) const;
  bool isSameDay(const std::optional<QDateTime> &a, const QDateTime &b) const;
  QString weekdayName(const QDateTime &date) const;
  static QString timeText(const QDateTime &date);
  static QString dateText(const QDateTime &date, DateStyle style);

  // The current instant. A screen whose texts hang on it takes a clock of
  // this type when it is made, which tests give.
  using Clock = std::function<QDateTime()>;
  static QDateTime now();

 private:
  DateHelper() = default;
  QCalendar calendar_;
};
