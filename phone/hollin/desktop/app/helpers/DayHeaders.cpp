/*
 * Chooses the header above a row by comparing its local day with limits fixed in the constructor,
 * together with the two texts that do not depend on the row.
 */
#include "phone/hollin/desktop/app/helpers/DayHeaders.h"

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

DayHeaders::DayHeaders(const QDateTime &at) {
  const QDateTime now = at.toLocalTime();
  today_ = now.date();
  tomorrow_ = today_.addDays(1);
  limit_ = now.addDays(7);  // the same wall-clock time, across a DST change too
  todayText_ = l10n::localized(QStringLiteral("date_today"));
  tomorrowText_ = l10n::localized(QStringLiteral("date_tomorrow"));
}

std::optional<QString> DayHeaders::header(const QDateTime &date, const std::optional<QDateTime> &after) const {
  const DateHelper &helper = DateHelper::shared();
  if (helper.isSameDay(after, date)) return std::nullopt;
  if (!limit_.isValid()) return std::nullopt;
  QDate day = date.toLocalTime().date();
  if (day == today_) return todayText_;
  if (day == tomorrow_) return tomorrowText_;
  // The limit is an instant, not a day: made on Monday at 10:00, the object names a row next
  // Monday at 09:00 by its weekday, but gives one at 11:00 the short date.
  if (date < limit_) return helper.weekdayName(date);
  return DateHelper::dateText(date, DateHelper::DateStyle::shortStyle);
}
