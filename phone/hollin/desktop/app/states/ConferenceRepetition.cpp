/*
 * Converts a repetition rule between the core's JSON and typed fields, and gives day choices their
 * display names. Texts, raw numbers and list positions become enumerators by index, so the tables,
 * the enums and the range limits have to change together. Reading refuses a rule without a usable
 * frequency or interval but merely drops a bad optional value; writing leaves absent fields out.
 */
#include "phone/hollin/desktop/app/states/ConferenceRepetition.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

// Indexed by the enumerator's value: weekly is 1 and gives "weekly". Reordering Frequency alone
// would change what is read and written without a compile error.
constexpr std::string_view frequencyTexts[] = {"daily", "weekly", "monthly", "yearly"};
constexpr std::string_view dayWhichTexts[] = {"first", "second", "third", "fourth", "last"};

template <size_t N>
std::optional<size_t> indexOf(const std::string_view (&texts)[N], std::string_view text) {
  // The comparison is exact, case included, so "Weekly" finds nothing.
  for (size_t i = 0; i < N; i++)
    if (texts[i] == text) return i;
  return std::nullopt;
}

}  // namespace

std::string_view ConferenceRepetition::text(Frequency f) { return frequencyTexts[static_cast<size_t>(f)]; }

std::string_view ConferenceRepetition::text(DayWhich w) { return dayWhichTexts[static_cast<size_t>(w)]; }

std::optional<ConferenceRepetition::Frequency> ConferenceRepetition::frequencyNamed(std::string_view text) {
  auto i = indexOf(frequencyTexts, text);
  return i ? std::optional<Frequency>(static_cast<Frequency>(*i)) : std::nullopt;
}

std::optional<ConferenceRepetition::DayWhich> ConferenceRepetition::dayWhichNamed(std::string_view text) {
  auto i = indexOf(dayWhichTexts, text);
  return i ? std::optional<DayWhich>(static_cast<DayWhich>(*i)) : std::nullopt;
}

std::optional<ConferenceRepetition::DayWhat> ConferenceRepetition::dayWhat(int64_t rawValue) {
  // A cast would accept any number, so the range is tested first; 9 is DayWhat::day, the last
  // enumerator.
  if (rawValue < 0 || rawValue > 9) return std::nullopt;
  return static_cast<DayWhat>(rawValue);
}

std::optional<ConferenceRepetition::Frequency> ConferenceRepetition::frequencyAt(int64_t position) {
  if (position < 0 || position > 3) return std::nullopt;
  return static_cast<Frequency>(position);
}

std::optional<ConferenceRepetition::DayWhich> ConferenceRepetition::dayWhichAt(int64_t position) {
  if (position < 0 || position > 4) return std::nullopt;
  return static_cast<DayWhich>(position);
}

std::optional<ConferenceRepetition> ConferenceRepetition::fromJson(const JsonObjectView &json) {
  if (!json) return std::nullopt;
  std::optional<std::string> frequencyText = jsonText(json.find("frequency"));
  std::optional<Frequency> f = frequencyText ? frequencyNamed(*frequencyText) : std::nullopt;
  std::optional<int64_t> interval = jsonInt64(json.find("interval"));
  if (!f || !interval) return std::nullopt;
  ConferenceRepetition r;
  r.frequency = *f;
  r.interval = *interval;
  r.count = jsonInt64(json.find("count"));
  r.until = jsonText(json.find("until"));
  r.daysOfWeekMask = jsonInt64(json.find("days_of_week_mask"));
  r.daysOfMonthMask = jsonInt64(json.find("days_of_month_mask"));
  r.monthsOfYearMask = jsonInt64(json.find("months_of_year_mask"));
  // A number outside the enumeration, such as 10, leaves the field empty while the rest of the
  // rule stands.
  if (auto what = jsonInt64(json.find("month_day_what"))) r.monthDayWhat = dayWhat(*what);
  if (auto which = jsonText(json.find("month_day_which"))) r.monthDayWhich = dayWhichNamed(*which);
  return r;
}

JsonBuilder ConferenceRepetition::toJson() const {
  JsonBuilder o;
  writeTo(o);
  return o;
}

void ConferenceRepetition::writeTo(JsonObjectWriter o) const {
  o.set("frequency", text(frequency));
  o.set("interval", interval);
  // Presence is tested, not the value, so a mask of 0 is written and stays distinct from an absent
  // one.
  if (count) o.set("count", *count);
  if (until) o.set("until", *until);
  if (daysOfWeekMask) o.set("days_of_week_mask", *daysOfWeekMask);
  if (daysOfMonthMask) o.set("days_of_month_mask", *daysOfMonthMask);
  if (monthsOfYearMask) o.set("months_of_year_mask", *monthsOfYearMask);
  if (monthDayWhat) o.set("month_day_what", static_cast<int64_t>(*monthDayWhat));
  if (monthDayWhich) o.set("month_day_which", text(*monthDayWhich));
}

QString ConferenceRepetition::localizedName(DayWhat what) {
  switch (what) {
    case DayWhat::day:
      return l10n::localized(QStringLiteral("meeting_dayName_option_day"));
    case DayWhat::weekend:
      return l10n::localized(QStringLiteral("meeting_dayName_option_weekend_day"));
    case DayWhat::weekday:
      return l10n::localized(QStringLiteral("meeting_dayName_option_week_day"));
    default: {
      // The calendar's list starts with Sunday, DayWhat with Monday at 0. Moving the first name to
      // the end lines them up: wednesday, 2, takes names[2]. The size test below gives an empty
      // name rather than reading past a short list.
      QStringList names = DateHelper::shared().weekdaySymbols();
      names.append(names.takeFirst());  // Monday first
      int position = static_cast<int>(what);
      return position < names.size() ? names[position] : QString();
    }
  }
}
