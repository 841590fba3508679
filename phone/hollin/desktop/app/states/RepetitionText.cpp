/*
 * Puts a repetition rule into one sentence by building a string key and its arguments side by
 * side. repetitionString() starts with the frequency text, adds a pattern when patternText() finds
 * one, then adds a count or an end date. Each part that is present extends both the key and the
 * argument list, so the tables need an entry for every combination, with placeholders in that
 * order.
 */
#include "phone/hollin/desktop/app/states/RepetitionText.h"

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/Ordinals.h"
#include "phone/hollin/desktop/app/helpers/SharedDateTimeFormat.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

using Rule = ConferenceRepetition;

// Shifting an unsigned value brings in zeros, so the loop ends after at most 64 rounds; a negative
// signed value would keep its sign bit and never reach 0.
std::vector<int> setBitIndices(uint64_t mask) {
  std::vector<int> positions;
  for (int position = 0; mask != 0; ++position, mask >>= 1)
    if (mask & 1) positions.push_back(position);
  return positions;
}

namespace {

// The names at the set positions of a mask, those beyond the list left out.
QStringList namesAt(const QStringList &names, int64_t mask) {
  QStringList taken;
  for (int p : setBitIndices(static_cast<uint64_t>(mask)))
    if (p < names.size()) taken.append(names[p]);
  return taken;
}

// The key ends in the word used in the JSON, such as "last", so changing those words also changes
// which strings are looked up.
QString whichText(Rule::DayWhich which) {
  return l10n::localized(QStringLiteral("meeting_daySelection_option_") + QString::fromLatin1(Rule::text(which)));
}

// None means that the sentence gets no pattern, either because the frequency takes none or because
// nothing usable was selected.
std::optional<QString> patternText(const Rule &r) {
  const QString separator = QStringLiteral(", ");
  switch (r.frequency) {
    case Rule::Frequency::daily:
      return std::nullopt;
    case Rule::Frequency::weekly: {
      if (!r.daysOfWeekMask) return std::nullopt;
      QStringList days = DateHelper::shared().weekdaySymbols();
      days.append(days.takeFirst());  // Monday first, as the mask counts
      QStringList taken = namesAt(days, *r.daysOfWeekMask);
      if (taken.isEmpty()) return std::nullopt;
      return l10n::localizedFormat(QStringLiteral("meeting_repetitionPattern_week_onDayList"), {taken.join(separator)});
    }
    case Rule::Frequency::monthly: {
      // The mask decides by being present, not by its value: with a mask of 0 the month has no
      // pattern, even if a day such as "second Tuesday" is also given.
      if (r.daysOfMonthMask) {
        QStringList ordinals;
        // Positions count from 0 and days from 1, so bit 30 is the 31st.
        for (int p : setBitIndices(static_cast<uint64_t>(*r.daysOfMonthMask)))
          if (auto text = ordinalText(p + 1)) ordinals.append(*text);
        if (ordinals.isEmpty()) return std::nullopt;
        return l10n::localizedFormat(QStringLiteral("meeting_repetitionPattern_month_onDaysOfMonth"),
                                     {ordinals.join(separator)});
      }
      if (!r.monthDayWhat || !r.monthDayWhich) return std::nullopt;
      return l10n::localizedFormat(QStringLiteral("meeting_repetitionPattern_month_onDefinedDayOfMonth"),
                                   {whichText(*r.monthDayWhich), Rule::localizedName(*r.monthDayWhat)});
    }
    case Rule::Frequency::yearly: {
      if (!r.monthsOfYearMask) return std::nullopt;
      QStringList months = namesAt(DateHelper::shared().monthSymbols(), *r.monthsOfYearMask);
      if (months.isEmpty()) return std::nullopt;
      // Months alone are enough for a yearly pattern; the day is added only when both of its
      // halves are present.
      if (!r.monthDayWhat || !r.monthDayWhich) {
        return l10n::localizedFormat(QStringLiteral("meeting_repetitionPattern_year_inMonthList"),
                                     {months.join(separator)});
      }
      return l10n::localizedFormat(QStringLiteral("meeting_repetitionPattern_year_inMonthList_onDefinedDayOfMonth"),
                                   {months.join(separator), whichText(*r.monthDayWhich),
                                    Rule::localizedName(*r.monthDayWhat)});
    }
  }
  return std::nullopt;
}

}  // namespace

QString repeatFrequencyText(int64_t interval, Rule::Frequency frequency) {
  // Indexed by the enumerator's value, so the order has to match Frequency.
  static const char *const units[] = {"_day", "_week", "_month", "_year"};
  QString unitKey = QStringLiteral("meeting_frequencyUnit") + units[static_cast<int>(frequency)];
  if (interval > 1) unitKey += QStringLiteral("_plural");
  QString unit = l10n::localized(unitKey);
  // Only the plural form takes the number: 3 with daily gives "Every 3 days", while 1 gives "Every
  // day".
  if (interval > 1) {
    return l10n::localizedFormat(QStringLiteral("meeting_repeatFrequency_every_frequencyUnit_plural"),
                                 {interval, unit});
  }
  return l10n::localizedFormat(QStringLiteral("meeting_repeatFrequency_every_frequencyUnit"), {unit});
}

QString repetitionString(const Rule &r) {
  QString key = QStringLiteral("meeting_repeatFrequency");
  L10nArgs args{repeatFrequencyText(r.interval, r.frequency)};
  if (std::optional<QString> pattern = patternText(r)) {
    key += QStringLiteral("_repetitionPattern");
    args.emplace_back(*pattern);
  }
  // A count takes precedence, and an end date beside it is not even parsed.
  if (r.count) {
    if (*r.count == 1) {
      key += QStringLiteral("_1_time");
    } else {
      key += QStringLiteral("_n_times");
      args.emplace_back(*r.count);
    }
  } else if (r.until) {
    QString until = QString::fromStdString(*r.until);
    // The parser is given a date with a time, so midnight is appended: "2026-04-30" becomes
    // "2026-04-30T00:00:00". A value that already has a time ends up with two and is rejected.
    if (auto date = SharedDateTimeFormat::parse(until + QStringLiteral("T00:00:00"))) {
      key += QStringLiteral("_until_date");
      args.emplace_back(DateHelper::dateText(*date, DateHelper::DateStyle::shortStyle));
    } else {
      logError("L10N", "repetitionString(from:)",
               "Couldn't create date from provided date " + clipForLog(*r.until) + "! Ignoring parameter...");
    }
  }
  // A weekly rule with interval 2, mask 5 and count 5 arrives here with the key
  // "meeting_repeatFrequency_repetitionPattern_n_times" and three arguments: the frequency text,
  // the weekday pattern and 5.
  return l10n::localizedFormat(key, args);
}
