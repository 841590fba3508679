/*
 * Computes and checks end times from its arguments alone: the caller passes now in, so nothing
 * here reads the clock. validate() compares the instant combine() makes, and endAfter() goes
 * through endSeconds(), so fixed durations meet the same limits.
 */
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbRules.h"

namespace DoNotDisturbRules {

std::optional<QDateTime> combine(const QDate &day, const QTime &time) {
  if (!day.isValid() || !time.isValid()) return std::nullopt;
  const QTime minute(time.hour(), time.minute());
  QDateTime at(day, minute, Qt::LocalTime);
  // Qt moves a time inside a gap to a valid one; the user chose none of them.
  if (!at.isValid() || at.date() != day || at.time() != minute) return std::nullopt;
  return at;
}

Proposal validate(const Proposal &proposal, const QDateTime &now) {
  std::optional<QDateTime> chosen = combine(proposal.day, proposal.time);
  if (!chosen) return proposal;
  if (*chosen > now) return proposal;
  // Converted to local time because combine() will read the day and time as local.
  const QDateTime snapped = now.addSecs(snapSeconds).toLocalTime();
  return {snapped.date(), snapped.time()};
}

std::optional<uint64_t> endSeconds(const QDateTime &end, const QDateTime &now) {
  if (!end.isValid() || end <= now) return std::nullopt;
  if (end > now.addDays(maxDaysAhead)) return std::nullopt;
  // Drops the milliseconds: an end at 10:45:20.700 is sent as 10:45:20.
  const int64_t seconds = end.toSecsSinceEpoch();
  if (seconds <= 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

std::optional<uint64_t> endAfter(int64_t seconds, const QDateTime &now) {
  return endSeconds(now.addSecs(seconds), now);
}

}  // namespace DoNotDisturbRules
