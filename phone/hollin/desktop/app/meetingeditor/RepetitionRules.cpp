/*
 * Translates between the repetition controls and a ConferenceRepetition, in both directions.
 * preset and composeCustom build a rule without an end, and applyEnd then writes the end into it.
 * For a loaded rule, menuIndex and endTag pick the menu items to show. The functions keep no
 * state.
 */
#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"

#include "phone/hollin/desktop/app/meetingeditor/MeetingClock.h"

namespace RepetitionRules {

using Frequency = ConferenceRepetition::Frequency;

std::optional<ConferenceRepetition> preset(int index) {
  // Item 0 means no repetition, so the frequencies start one later: item 2 asks for frequency 1.
  // The range check below holds whatever frequencyAt answers for 0 or 5.
  std::optional<Frequency> frequency = ConferenceRepetition::frequencyAt(index - 1);
  if (index < 1 || index > 4 || !frequency) return std::nullopt;
  ConferenceRepetition rule;
  rule.frequency = *frequency;
  rule.interval = 1;
  return rule;
}

bool isCustomPattern(const ConferenceRepetition &rule) {
  bool many = rule.interval > 1;
  // Only the fields belonging to the rule's own frequency are looked at; a month mask on a weekly
  // rule does not make it custom.
  switch (rule.frequency) {
    case Frequency::daily:
      return many;
    case Frequency::weekly:
      return many || rule.daysOfWeekMask.has_value();
    case Frequency::monthly:
      return many || rule.daysOfMonthMask || rule.monthDayWhat || rule.monthDayWhich;
    case Frequency::yearly:
      return many || rule.monthsOfYearMask.has_value();
  }
  return false;
}

int menuIndex(const std::optional<ConferenceRepetition> &rule) {
  if (!rule) return 0;
  if (isCustomPattern(*rule)) return customIndex;
  // The inverse of preset; it holds only while the frequencies are numbered from 0 in menu order.
  return 1 + static_cast<int>(rule->frequency);
}

QString digitsOnly(const QString &text) {
  QString digits;
  // Decimal digits of other scripts pass too, whereas customInterval takes only 0 to 9.
  for (QChar c : text)
    if (c.category() == QChar::Number_DecimalDigit) digits += c;
  return digits;
}

void applyEnd(ConferenceRepetition &rule, int tag, const QString &countText, const QDate &until) {
  if (tag < 0 || tag > 2) tag = 0;
  bool ok = false;
  // Empty or overflowing text clears ok, and the series then gets no count. Both ends are
  // rewritten each time, so choosing a count of 12 also removes an earlier end day.
  qlonglong count = countText.toLongLong(&ok);
  rule.count = tag == 1 && ok ? std::optional<int64_t>(count) : std::nullopt;
  rule.until = tag == 2 && until.isValid() ? std::optional<std::string>(MeetingClock::writeUntil(until).toStdString())
                                           : std::nullopt;
}

int endTag(const ConferenceRepetition &rule) {
  // An end day wins when a rule carries both ends.
  if (rule.until) return static_cast<int>(EndRepeatAfter::date);
  if (!rule.count) return static_cast<int>(EndRepeatAfter::never);
  return static_cast<int>(EndRepeatAfter::count);
}

std::optional<int> customInterval(const QString &text) {
  // At most three characters, so toInt cannot overflow; "007" gives 7 and "000" is refused below.
  if (text.isEmpty() || text.size() > 3) return std::nullopt;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  int value = text.toInt();
  if (value < 1 || value > 999) return std::nullopt;
  return value;
}

int64_t maskOf(const std::set<int> &cells) {
  // Cell n becomes bit n: cells 0 and 2 give 1 + 4 = 5. Cells outside 0 to 62 are dropped, which
  // keeps the shift defined and the sign bit clear.
  int64_t mask = 0;
  for (int cell : cells)
    if (cell >= 0 && cell < 63) mask |= int64_t(1) << cell;
  return mask;
}

namespace {
// Sets both halves of the pattern or neither, so a rule never holds a weekday without its ordinal.
void setDayPattern(ConferenceRepetition &rule, int which, int what) {
  std::optional<ConferenceRepetition::DayWhat> day = ConferenceRepetition::dayWhat(what);
  if (!day) return;
  std::optional<ConferenceRepetition::DayWhich> ordinal = ConferenceRepetition::dayWhichAt(which);
  if (!ordinal) return;
  rule.monthDayWhat = day;
  rule.monthDayWhich = ordinal;
}
}  // namespace

ConferenceRepetition composeCustom(const CustomChoice &choice) {
  ConferenceRepetition rule;
  rule.frequency = choice.frequency;
  rule.interval = choice.interval;
  switch (choice.frequency) {
    case Frequency::daily:
      break;
    case Frequency::weekly:
      // With no day chosen the mask stays unset, and at interval 1 the rule reads back as the
      // plain weekly preset.
      if (!choice.weekDays.empty()) rule.daysOfWeekMask = maskOf(choice.weekDays);
      break;
    case Frequency::monthly:
      if (choice.monthEach)
        rule.daysOfMonthMask = maskOf(choice.monthDays);
      else
        setDayPattern(rule, choice.monthWhich, choice.monthWhat);
      break;
    case Frequency::yearly:
      // Assigned even with no month chosen, which makes the dereference below valid. January and
      // December, cells 0 and 11, give 1 + 2048 = 2049.
      rule.monthsOfYearMask = maskOf(choice.months);
      if (*rule.monthsOfYearMask > 0 && choice.yearPattern) setDayPattern(rule, choice.yearWhich, choice.yearWhat);
      break;
  }
  return rule;
}

}  // namespace RepetitionRules
