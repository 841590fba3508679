#include "phone/hollin/desktop/app/meetingeditor/MeetingTimes.h"

using MeetingClock::Wall;

namespace {
// Pickers show hours and minutes; seconds never come from them.
QTime hourMinute(const QTime &time) { return QTime(time.hour(), time.minute()); }
}  // namespace

void MeetingTimes::load(int64_t start, int64_t end) {
  start_ = MeetingClock::toWall(start, zone_);
  Wall endWall = MeetingClock::toWall(end, zone_);
  endDate_ = endWall.date;
  endTime_ = endWall.time;
  repeatEndMinimum_ = MeetingClock::toWall(end + 86400, zone_).date;
}

int64_t MeetingTimes::startInstant() const { return MeetingClock::toInstant(start_, zone_); }

int64_t MeetingTimes::endInstant() const { return MeetingClock::toInstant({endDate_, hourMinute(endTime_)}, zone_); }

Wall MeetingTimes::propose(Picker picker, const Wall &proposed) {
  Wall current = {picker == Picker::endDate || picker == Picker::endTime ? endDate_ : start_.date,
                  picker == Picker::endDate || picker == Picker::endTime ? endTime_ : start_.time};
  bool datePicker = picker == Picker::startDate || picker == Picker::endDate;
  if (datePicker ? proposed.date == current.date : hourMinute(proposed.time) == hourMinute(current.time)) return current;

  Wall startWall = {picker == Picker::startDate ? proposed.date : start_.date,
                    hourMinute(picker == Picker::startTime ? proposed.time : start_.time)};
  int64_t start = MeetingClock::toInstant(startWall, zone_);
  start_ = MeetingClock::toWall(start, zone_);

  QDate endDate = picker == Picker::endDate ? proposed.date : endDate_;
  QTime endTime = hourMinute(picker == Picker::endTime ? proposed.time : endTime_);
  int64_t end = MeetingClock::toInstant({endDate, endTime}, zone_);
  if (end - start >= shortest) {
    endDate_ = endDate;
    endTime_ = endTime;
    if (picker == Picker::startDate || picker == Picker::startTime) return start_;
    return {endDate_, endTime_};
  }
  // The end is kept (and sent) as a wall time, which names the first of
  // two repeated times: in an hour the clock repeats, the end moves on to
  // the first time that still means itself.
  int64_t pushed = start + shortest;
  for (int step = 0; step < 24 * 60 && MeetingClock::toInstant(MeetingClock::toWall(pushed, zone_), zone_) != pushed;
       step++)
    pushed += minute;
  Wall newEnd = MeetingClock::toWall(pushed, zone_);
  endDate_ = newEnd.date;
  endTime_ = newEnd.time;
  QDate next = newEnd.date.addDays(1);
  repeatEndMinimum_ = next.isValid() ? std::optional<QDate>(next) : std::nullopt;
  if (picker == Picker::startDate || picker == Picker::startTime) return start_;
  return newEnd;
}
