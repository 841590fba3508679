// The editor's date rules against python3's zoneinfo: meeting texts written
// and read back, the fifteen-minute rule and the end-of-series minimum in
// zones whose clocks change by an hour, half an hour or not at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "phone/hollin/desktop/app/meetingeditor/MeetingClock.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingTimes.h"
#include "phone/hollin/desktop/app/meetingeditor/TimezoneList.h"
#include "tests/support/python_oracle.h"

namespace {

using MeetingClock::Wall;

const char *const zones[] = {"Europe/London", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"};

// Wall times around every clock change of 2024 in those zones, gaps and
// repeated hours included, and ordinary ones.
const char *const walls[] = {
    "2024-03-31T00:59:00", "2024-03-31T01:00:00", "2024-03-31T01:30:00", "2024-03-31T02:00:00",
    "2024-10-27T00:59:00", "2024-10-27T01:00:00", "2024-10-27T01:30:00", "2024-10-27T02:00:00",
    "2024-03-10T01:59:00", "2024-03-10T02:00:00", "2024-03-10T02:30:00", "2024-03-10T03:00:00",
    "2024-11-03T00:59:00", "2024-11-03T01:00:00", "2024-11-03T01:45:00", "2024-11-03T02:00:00",
    "2024-04-07T01:29:00", "2024-04-07T01:30:00", "2024-04-07T01:45:00", "2024-04-07T02:00:00",
    "2024-10-06T01:59:00", "2024-10-06T02:00:00", "2024-10-06T02:15:00", "2024-10-06T02:30:00",
    "2024-07-01T12:00:00", "2024-12-31T23:59:59", "1986-01-01T00:14:00", "1985-12-31T23:59:00",
};

// For each wall time: the instant zoneinfo gives it (fold 0) and the text
// of that instant, one line each.
std::vector<std::string> oracle(const std::string &zone, const std::vector<std::string> &texts) {
  std::vector<std::string> args = {zone};
  args.insert(args.end(), texts.begin(), texts.end());
  return split_lines(python_output(R"(
import sys
from datetime import datetime
from zoneinfo import ZoneInfo
z = ZoneInfo(sys.argv[1])
for text in sys.argv[2:]:
    t = int(datetime.strptime(text, '%Y-%m-%dT%H:%M:%S').replace(tzinfo=z).timestamp())
    print(t, datetime.fromtimestamp(t, z).strftime('%Y-%m-%dT%H:%M:%S'))
)",
                                   args));
}

std::string ours(int64_t instant, const QTimeZone &zone) {
  return std::to_string(instant) + " " + MeetingClock::writeText(instant, zone).toStdString();
}

QTimeZone zoneNamed(const char *name) { return QTimeZone(QByteArray(name)); }

}  // namespace

TEST(MeetingDates, TextsWrittenAndReadBackAgreeWithZoneinfo) {
  std::vector<std::string> texts(std::begin(walls), std::end(walls));
  for (const char *name : zones) {
    QTimeZone zone = zoneNamed(name);
    ASSERT_TRUE(zone.isValid()) << name;
    std::vector<std::string> want = oracle(name, texts);
    ASSERT_EQ(want.size(), texts.size()) << "python3 zoneinfo did not answer";
    for (size_t i = 0; i < texts.size(); i++) {
      std::optional<int64_t> instant = MeetingClock::readText(QString::fromStdString(texts[i]), zone);
      ASSERT_TRUE(instant) << texts[i];
      EXPECT_EQ(ours(*instant, zone), want[i]) << name << " " << texts[i];
      // What was written reads back to the same instant.
      EXPECT_EQ(MeetingClock::readText(MeetingClock::writeText(*instant, zone), zone), instant) << name << texts[i];
    }
  }
}

TEST(MeetingDates, TheSystemZoneFollowsTz) {
  const char *old = getenv("TZ");
  std::string saved = old ? old : "";
  for (const char *name : zones) {
    setenv("TZ", name, 1);
    tzset();
    EXPECT_EQ(MeetingClock::systemZone().id().toStdString(), name);
    std::vector<std::string> want = oracle(name, {"2024-03-31T01:30:00"});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(ours(*MeetingClock::readText("2024-03-31T01:30:00", MeetingClock::systemZone()), MeetingClock::systemZone()),
              want[0]);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(MeetingDates, TextFormsThatDoNotReadAreRefused) {
  for (const char *text : {"", "2024-03-31", "2024-03-31 01:30:00", "2024-02-30T10:00:00", "2024-03-31T24:00:00",
                           "2024-03-31T01:30", "2024-03-31T01:30:00Z", "２024-03-31T01:30:00", "+024-03-31T01:30:00"})
    EXPECT_FALSE(MeetingClock::parseText(QString::fromUtf8(text))) << text;
}

TEST(MeetingDates, SeriesEndDaysAreWrittenAsDaysAndReadInEitherForm) {
  EXPECT_EQ(MeetingClock::writeUntil(QDate(2025, 1, 9)), "2025-01-09");
  struct {
    const char *text;
    QDate day;
  } rows[] = {{"2025-01-09", QDate(2025, 1, 9)},
              {"2025-01-09T00:00:00", QDate(2025, 1, 9)},
              {"2025-01-09T17:30:00", QDate(2025, 1, 9)},
              {"2025-13-09", QDate()},
              {"2025-01-09T", QDate()},
              {"tomorrow", QDate()}};
  for (const auto &row : rows) {
    std::optional<QDate> day = MeetingClock::readUntil(row.text);
    EXPECT_EQ(day.value_or(QDate()), row.day) << row.text;
  }
}

// The start moved onto and around each clock change keeps the end at
// least 15 minutes later, and exactly 15 minutes when it had to move.
TEST(MeetingDates, TheEndStaysFifteenMinutesAfterTheStartAcrossClockChanges) {
  using Picker = MeetingTimes::Picker;
  for (const char *name : zones) {
    QTimeZone zone = zoneNamed(name);
    std::vector<std::string> starts;
    for (const char *wall : walls) {
      Wall w = *MeetingClock::parseText(wall);
      MeetingTimes times(zone);
      // The meeting runs from midnight to 00:20 of that day.
      int64_t midnight = MeetingClock::toInstant({w.date, QTime(0, 0)}, zone);
      times.load(midnight, midnight + 20 * 60);
      times.propose(Picker::startTime, {w.date, w.time});
      EXPECT_GE(times.endInstant() - times.startInstant(), 900) << name << " " << wall;
      int64_t pushedEnd = times.endInstant();
      starts.push_back(MeetingClock::printText(times.start()).toStdString() + " " +
                       MeetingClock::writeText(times.endInstant(), zone).toStdString());
      // An end proposed five minutes after the start becomes start + 15.
      Wall early = MeetingClock::toWall(times.startInstant() + 300, zone);
      Wall kept = times.propose(Picker::endTime, early);
      EXPECT_EQ(MeetingClock::toInstant(kept, zone), pushedEnd) << name << " " << wall;
      EXPECT_EQ(times.endInstant(), pushedEnd) << name << " " << wall;
    }
    // Zoneinfo's reading of the wall times (minutes only) and of 15
    // minutes later, or of the first minute after that whose text means
    // itself (a repeated time's text names its first occurrence).
    std::vector<std::string> want = split_lines(python_output(R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
z = ZoneInfo(sys.argv[1])
for text in sys.argv[2:]:
    w = datetime.strptime(text, '%Y-%m-%dT%H:%M:%S').replace(second=0, tzinfo=z)
    t = int(w.timestamp())
    f = lambda s: datetime.fromtimestamp(s, z).strftime('%Y-%m-%dT%H:%M:%S')
    e = t + 900
    while int(datetime.fromtimestamp(e, z).replace(fold=0).timestamp()) != e:
        e += 60
    print(f(t), f(e))
)",
                                                                      [&] {
                                                                        std::vector<std::string> a = {name};
                                                                        a.insert(a.end(), std::begin(walls),
                                                                                 std::end(walls));
                                                                        return a;
                                                                      }()));
    ASSERT_EQ(want.size(), starts.size());
    for (size_t i = 0; i < starts.size(); i++) EXPECT_EQ(starts[i], want[i]) << name << " " << walls[i];
  }
}

TEST(MeetingDates, TheRuleMovesTheEndOnlyAsFarAsNeeded) {
  using Picker = MeetingTimes::Picker;
  QTimeZone zone = zoneNamed("Europe/London");
  auto at = [&](int h, int m) { return MeetingClock::toInstant({QDate(2024, 6, 3), QTime(h, m)}, zone); };
  struct {
    Picker picker;
    Wall proposed;
    int64_t start, end;  // after the change
  } rows[] = {
      // Start to 10:00 with the end at 10:05: the end moves to 10:15.
      {Picker::startTime, {QDate(2024, 6, 3), QTime(10, 0)}, at(10, 0), at(10, 15)},
      // Start to 09:00: the end stays at 10:05.
      {Picker::startTime, {QDate(2024, 6, 3), QTime(9, 0)}, at(9, 0), at(10, 5)},
      // End to 09:35, five minutes after the start: start + 15.
      {Picker::endTime, {QDate(2024, 6, 3), QTime(9, 35)}, at(9, 30), at(9, 45)},
      // The same time again changes nothing.
      {Picker::startTime, {QDate(2024, 6, 3), QTime(9, 30)}, at(9, 30), at(10, 5)},
      // A start a day later carries the end along.
      {Picker::startDate, {QDate(2024, 6, 4), QTime()}, at(9, 30) + 86400, at(9, 45) + 86400},
  };
  for (const auto &row : rows) {
    MeetingTimes times(zone);
    times.load(at(9, 30), at(10, 5));
    times.propose(row.picker, row.proposed);
    EXPECT_EQ(times.startInstant(), row.start);
    EXPECT_EQ(times.endInstant(), row.end);
  }
}

TEST(MeetingDates, TheSeriesMayEndFromTheDayAfterTheMeetingsEnd) {
  using Picker = MeetingTimes::Picker;
  QTimeZone london = zoneNamed("Europe/London");
  MeetingTimes times(london);
  // Loading adds 86,400 s: across the 23-hour day that is two days on.
  int64_t end = MeetingClock::toInstant({QDate(2024, 3, 30), QTime(23, 30)}, london);
  times.load(end - 3600, end);
  EXPECT_EQ(times.repeatEndMinimum(), QDate(2024, 4, 1));
  // A change that moves the end adds one calendar day.
  times.propose(Picker::startTime, {QDate(2024, 3, 30), QTime(23, 30)});
  EXPECT_EQ(MeetingClock::writeText(times.endInstant(), london), "2024-03-30T23:45:00");
  EXPECT_EQ(times.repeatEndMinimum(), QDate(2024, 3, 31));
  // One the rule lets stand leaves it alone.
  times.propose(Picker::endDate, {QDate(2024, 4, 5), QTime()});
  EXPECT_EQ(times.repeatEndMinimum(), QDate(2024, 3, 31));
}

TEST(TimezoneListTest, EntriesShowTheirOffsetsInHours) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QDateTime july(QDate(2024, 7, 15), QTime(12, 0), QTimeZone::utc());
  QDateTime january(QDate(2024, 1, 15), QTime(12, 0), QTimeZone::utc());
  struct {
    const char *line;
    QDateTime now;
    const char *display;
  } rows[] = {
      {"Asia/Kathmandu", july, "Asia/Kathmandu (UTC+5.75)"},
      {"Asia/Kolkata", july, "Asia/Kolkata (UTC+5.5)"},
      {"America/New_York", july, "America/New York (UTC-4 [DST+-3])"},
      {"America/New_York", january, "America/New York (UTC-5)"},
      {"Australia/Lord_Howe", january, "Australia/Lord Howe (UTC+11 [DST+11.5])"},
      {"UTC", july, "UTC (UTC+0)"},
      {"Nowhere/Not_A_Zone", july, "Nowhere/Not A Zone"},
  };
  for (const auto &row : rows) {
    Timezone zone = Timezone::fromLine(row.line, row.now);
    EXPECT_EQ(zone.value.toStdString(), row.line);
    EXPECT_EQ(zone.display.toStdString(), row.display);
  }
}

TEST(TimezoneListTest, ListLookupsAndTheShippedList) {
  QDateTime now(QDate(2024, 1, 15), QTime(12, 0), QTimeZone::utc());
  TimezoneList list(QStringLiteral("Europe/Berlin\nEurope/London\nEurope/Lisbon\n"), now);
  ASSERT_EQ(list.entries().size(), 3u);  // nothing for the final line feed
  EXPECT_EQ(list.completion("europe/l").value_or("none"), "Europe/London (UTC+0)");
  EXPECT_EQ(list.completion("EUROPE/LI").value_or("none"), "Europe/Lisbon (UTC+0)");
  EXPECT_FALSE(list.completion("asia"));
  EXPECT_EQ(list.indexOfDisplay("Europe/Lisbon (UTC+0)"), 2u);
  EXPECT_FALSE(list.indexOfDisplay("europe/lisbon (UTC+0)"));
  EXPECT_EQ(list.indexForValue("Europe/London"), 1u);
  EXPECT_EQ(list.indexForValue("Mars/Olympus"), 0u);
  EXPECT_EQ(TimezoneList().indexForValue("Europe/London"), 0u);

  TimezoneList shipped = TimezoneList::shipped(now);
  ASSERT_GT(shipped.entries().size(), 100u);
  for (const char *zone : {"Asia/Kathmandu", "Asia/Kolkata", "America/New_York", "Australia/Lord_Howe", "UTC"})
    EXPECT_EQ(shipped.entries()[shipped.indexForValue(zone)].value.toStdString(), zone);
  for (const Timezone &zone : shipped.entries()) EXPECT_FALSE(zone.value.isEmpty());
}
