#pragma once
// The editor's repetition choices as rules: the five presets of the repeat
// menu, which rules need the custom sheet, the end of a series, and the
// rule the custom sheet composes from its controls.

#include <QDate>
#include <QString>
#include <optional>
#include <set>

#include "phone/hollin/desktop/app/states/ConferenceRepetition.h"

namespace RepetitionRules {

constexpr int customIndex = 5;
// Items of the end-of-series menu, by tag.
enum class EndRepeatAfter { never = 0, count = 1, date = 2 };

// Index 0: no repetition; 1 to 4: daily .. yearly every time; other
// indexes (the custom item included) give none.
std::optional<ConferenceRepetition> preset(int index);
bool isCustomPattern(const ConferenceRepetition &rule);
// The repeat menu's item for a meeting's rule.
int menuIndex(const std::optional<ConferenceRepetition> &rule);

// The decimal digits of a text, in order.
QString digitsOnly(const QString &text);

// The series' end from the end-of-series controls: a count when that item
// is chosen and the field holds a number, an end day when the date item
// is; tags above 2 count as never.
void applyEnd(ConferenceRepetition &rule, int tag, const QString &countText, const QDate &until);
int endTag(const ConferenceRepetition &rule);

// A custom rule needs a whole interval from 1 to 999: none sends a series
// without occurrences, and longer numbers mean nothing to a calendar.
std::optional<int> customInterval(const QString &text);

// What the custom sheet shows when it commits.
struct CustomChoice {
  ConferenceRepetition::Frequency frequency = ConferenceRepetition::Frequency::daily;
  int interval = 1;
  std::set<int> weekDays;   // 0 Monday .. 6 Sunday
  std::set<int> monthDays;  // 0 the 1st .. 30 the 31st
  std::set<int> months;     // 0 January ..
  bool monthEach = true;    // days of the month, else an ordinal day
  int monthWhich = 0, monthWhat = 0;
  bool yearPattern = false;
  int yearWhich = 0, yearWhat = 0;
};
int64_t maskOf(const std::set<int> &cells);
// Never with a count or an end day: those are the editor's.
ConferenceRepetition composeCustom(const CustomChoice &choice);

}  // namespace RepetitionRules
