#pragma once
// The four date and time pickers of the editor and the rule that keeps a
// meeting at least fifteen minutes long: the two start pickers always hold
// one full start instant; a change that would bring the end closer than
// that to the start moves the end to start + 15 minutes, and with it the
// earliest day the series may end on.

#include <QDate>
#include <QTime>
#include <QTimeZone>
#include <cstdint>
#include <optional>

#include "phone/hollin/desktop/app/meetingeditor/MeetingClock.h"

class MeetingTimes {
 public:
  enum class Picker { startDate, startTime, endDate, endTime };
  static constexpr int64_t minute = 60;
  static constexpr int64_t shortest = 15 * minute;

  explicit MeetingTimes(QTimeZone zone = MeetingClock::systemZone()) : zone_(std::move(zone)) {}

  // Fills the pickers from the meeting's instants; the series may end from
  // the day 24 hours after the meeting's end.
  void load(int64_t start, int64_t end);

  // The user proposes a value in one picker (its date or its time, the
  // other part ignored); returns the value the picker keeps.
  MeetingClock::Wall propose(Picker picker, const MeetingClock::Wall &proposed);

  MeetingClock::Wall start() const { return start_; }
  QDate endDate() const { return endDate_; }
  QTime endTime() const { return endTime_; }
  int64_t startInstant() const;
  // The end day of the end-date picker with the hour and minute of the
  // end-time picker.
  int64_t endInstant() const;
  std::optional<QDate> repeatEndMinimum() const { return repeatEndMinimum_; }
  const QTimeZone &zone() const { return zone_; }

 private:
  QTimeZone zone_;
  MeetingClock::Wall start_;
  QDate endDate_;
  QTime endTime_;
  std::optional<QDate> repeatEndMinimum_;
};
