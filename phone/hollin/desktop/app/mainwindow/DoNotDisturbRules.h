#pragma once
// The rules behind the do-not-disturb menus, apart from their widgets: the
// end of a fixed duration, the day and minute of the until sheet made into
// an instant, and the correction of a proposal that is not in the future.

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cstdint>
#include <optional>

namespace DoNotDisturbRules {

// The sheet accepts ends up to this many days ahead.
constexpr int maxDaysAhead = 30;
// A proposal that is not in the future becomes now plus this.
constexpr int snapSeconds = 60;

// The local instant of the day at the time's hour and minute (seconds 0);
// none when the local clock skips that minute (a daylight-saving gap).
std::optional<QDateTime> combine(const QDate &day, const QTime &time);

struct Proposal {
  QDate day;
  QTime time;
  bool operator==(const Proposal &other) const { return day == other.day && time == other.time; }
};
// What the pickers show after a proposal: unchanged while it is in the
// future (or cannot be made an instant); now plus a minute otherwise.
Proposal validate(const Proposal &proposal, const QDateTime &now);

// The "end" of "dnd_timed" for an instant: whole seconds since 1970; none
// when it is not after now or lies more than the limit ahead.
std::optional<uint64_t> endSeconds(const QDateTime &end, const QDateTime &now);
// The end for a fixed duration from now.
std::optional<uint64_t> endAfter(int64_t seconds, const QDateTime &now);

}  // namespace DoNotDisturbRules
