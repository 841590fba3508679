#pragma once
// The repetition rule of a meeting series: how often it repeats, until when
// or how many times, and on which days. Read from the core's replies, written
// in the coded form (snake-case keys) inside the meeting settings. Masks are
// bit sets from the least significant bit: weekdays from Monday, days of the
// month from day 1, months from January.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

struct ConferenceRepetition {
  enum class Frequency { daily, weekly, monthly, yearly };
  enum class DayWhat { monday = 0, tuesday, wednesday, thursday, friday, saturday, sunday, weekday, weekend, day };
  enum class DayWhich { first, second, third, fourth, last };

  Frequency frequency = Frequency::daily;
  int64_t interval = 1;
  std::optional<int64_t> count;
  std::optional<std::string> until;
  std::optional<int64_t> daysOfWeekMask;
  std::optional<int64_t> daysOfMonthMask;
  std::optional<int64_t> monthsOfYearMask;
  std::optional<DayWhat> monthDayWhat;
  std::optional<DayWhich> monthDayWhich;

  // No rule without a dictionary (a false view), or when "frequency" or
  // "interval" is missing, mistyped or names no frequency; optional keys of
  // another type or outside their enumerations read as absent.
  static std::optional<ConferenceRepetition> fromJson(const JsonObjectView &json);
  // The coded form: "frequency" and "interval" always, the rest when present.
  JsonBuilder toJson() const;
  void writeTo(JsonObjectWriter o) const;
  // Equal when all nine fields are.
  bool operator==(const ConferenceRepetition &other) const = default;

  static std::string_view text(Frequency frequency);
  static std::string_view text(DayWhich which);
  static std::optional<Frequency> frequencyNamed(std::string_view text);
  static std::optional<DayWhich> dayWhichNamed(std::string_view text);
  static std::optional<DayWhat> dayWhat(int64_t rawValue);
  // The editors' list positions: 0 daily .. 3 yearly, 0 first .. 4 last.
  static std::optional<Frequency> frequencyAt(int64_t position);
  static std::optional<DayWhich> dayWhichAt(int64_t position);
  // The display name of a day choice; weekdays by the calendar's names.
  static QString localizedName(DayWhat what);
};
