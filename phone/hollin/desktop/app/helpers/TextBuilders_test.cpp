// The texts built from state values and the date helper, in the time zone
// Europe/London (which changes to summer time on 29 March 2026) with a
// clock of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QLocale>
#include <QTimeZone>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/DayHeaders.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "tests/support/python_oracle.h"

namespace {

// The fixture swaps three pieces of process-wide state: the TZ variable, Qt's default locale and
// the l10n string tables. SetUp gives each test London time, US English and the full English
// tables, and TearDown undoes this, so a test may change locale or tables midway without cleaning
// up itself.
class TextBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv("TZ");
    // The value is copied at once because the setenv below may invalidate the pointer getenv
    // returned. An empty oldZone_ means TZ was not set at all.
    if (old != nullptr) oldZone_ = old;
    setenv("TZ", "Europe/London", 1);
    // The C library reads TZ again only when told to, so each change of the variable is followed
    // by tzset.
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    l10n::useTables(StringTables::fromResources({"en-US"}));
  }
  void TearDown() override {
    if (oldZone_) {
      setenv("TZ", oldZone_->c_str(), 1);
    } else {
      // Unsetting is not the same as setting an empty text: without TZ the system's own zone
      // applies, while an empty TZ means UTC.
      unsetenv("TZ");
    }
    tzset();
    // A test that called withoutKeys leaves reduced tables installed, so the full ones are loaded
    // again here.
    l10n::useTables(StringTables::fromResources({"en-US"}));
    QLocale::setDefault(QLocale::c());
  }
  static QDateTime local(const char *text) { return QDateTime::fromString(text, Qt::ISODate).toLocalTime(); }
  // Reads the text as a wall-clock time in the zone SetUp chose. The same hour therefore maps to
  // different instants in winter and summer: 10:00 is 10:00 UTC on 28 March 2026 but 09:00 UTC on
  // 30 March.
  static QDateTime at(const char *text) {
    QDateTime t = QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss");
    t.setTimeSpec(Qt::LocalTime);
    return t;
  }

  // The Base tables without the given keys.
  static void withoutKeys(std::initializer_list<const char *> keys) {
    // Starts from freshly loaded tables, so the keys removed by an earlier call come back instead
    // of adding up.
    StringTables t = StringTables::fromResources({"en-US"});
    for (const char *k : keys) t.base->remove(k);
    l10n::useTables(std::move(t));
  }
  std::optional<std::string> oldZone_;
};

// A placeholder counts only as the whole text, in capitals and with its section sign. A different
// case, a space at either end or another leading sign makes it an ordinary name, which comes back
// unchanged, as does the empty name.
TEST_F(TextBuilders, CallerNamesMatchTheCoresPlaceholdersExactly) {
  struct Case {
    QString name, expected;
  } cases[] = {{u"\u00a7UNKNOWN"_qs, "Unknown caller"},   {u"\u00a7WITHHELD"_qs, "Withheld number"},
               {u"\u00a7VVM"_qs, "Voicemail"},           {u"\u00a7unknown"_qs, u"\u00a7unknown"_qs},
               {u" \u00a7VVM"_qs, u" \u00a7VVM"_qs},     {u"\u00a7VVM "_qs, u"\u00a7VVM "_qs},
               {"UNKNOWN", "UNKNOWN"},                   {u"$WITHHELD"_qs, u"$WITHHELD"_qs},
               {"Ann Example", "Ann Example"},           {"", ""}};
  for (const Case &c : cases) EXPECT_EQ(l10n::callerName(c.name), c.expected) << c.name.toStdString();
}

// Codes 2 to 9 have texts of their own, while 0, 1, 10, the largest value and a missing reason
// share the general one. The array is indexed by the code, so its order and its eleven entries
// must match the loop's range.
TEST_F(TextBuilders, CallEndReasonsOutsideTheListReadAsCallEnded) {
  const char *expected[] = {"Call ended", "Call ended", "Call disconnected", "The other side disconnected",
                            "Call not allowed", "Unavailable", "Busy", "Call declined", "No answer",
                            "Call failed: no audio connection", "Call ended"};
  for (uint32_t r = 0; r <= 10; r++) EXPECT_EQ(l10n::callFailedReason(r), expected[r]) << r;
  EXPECT_EQ(l10n::callFailedReason(std::nullopt), "Call ended");
  EXPECT_EQ(l10n::callFailedReason(UINT32_MAX), "Call ended");
}

TEST_F(TextBuilders, FileSizesFollowSinglePrecisionAsThePythonOracleComputes) {
  // The values sit on and just beside the unit limits. 1048575 fits a float32 exactly, so it stays
  // below 1024 KB and is cut to 1,023 KB. 1073741823 does not fit: it rounds up to 1073741824, and
  // the two divisions that follow reach 1024 MB, which moves it on to 1.0 GB.
  const uint64_t sizes[] = {0, 1, 1023, 1024, 1536, 1048575, 1048576, 1572864, 1073741823, 1073741824,
                            5368709120ull, 1099511627775ull, 1ull << 50, 1ull << 60, UINT64_MAX};
  std::vector<std::string> args;
  for (uint64_t s : sizes) args.push_back(std::to_string(s));
  // The algorithm with every value rounded to float32 by struct, and the
  // English texts with the locale's grouping.
  std::string out = python_output(
      "import struct, sys\n"
      "f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]\n"
      "units = ['B', 'KB', 'MB', 'GB', 'TB']\n"
      "for a in sys.argv[1:]:\n"
      "  n = int(a); v = f32(float(n)); i = 0\n"
      "  if n >= 1024:\n"
      "    v = f32(v / 1024); i = 1\n"
      "    while v >= 1024 and i < 4: v = f32(v / 1024); i += 1\n"
      "  print(('{:,}'.format(int(v)) if i < 2 else '{:,.1f}'.format(v)) + ' ' + units[i])\n",
      args);
  std::vector<std::string> expected = split_lines(out);
  // Stops the test when the script printed too little, since the loop below would otherwise index
  // past the end of expected.
  ASSERT_EQ(expected.size(), std::size(sizes)) << "python3 gave no answer";
  for (size_t i = 0; i < std::size(sizes); i++) {
    EXPECT_EQ(l10n::fileSize(sizes[i]).toStdString(), expected[i]) << sizes[i];
  }
  // The next two values are written out by hand, so they hold whatever the script computes. The
  // second shows that TB is the last unit: 2^50 bytes are 1024 TB and are not divided again.
  EXPECT_EQ(l10n::fileSize(1073741823).toStdString(), "1.0 GB");
  EXPECT_EQ(l10n::fileSize(1ull << 50).toStdString(), "1,024.0 TB");
  EXPECT_EQ(l10n::fileSize(std::nullopt), "");
  // fileSize follows the default locale at the time of the call, so the same tables now give a
  // decimal comma.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(l10n::fileSize(1572864).toStdString(), "1,5 MB");
}

struct DurationCase {
  int64_t seconds;
  const char *text;
};

// Below 60 the seconds are named, with 0 read as one second. From 60 on the remainder rounds to
// the nearest minute, halves upwards: 89 gives 1 minute and 90 gives 2. A rounded 60 is not
// carried into the hours, so 7199, one hour and 3599 seconds, reads "1 hour 60 minutes". A
// remainder under 30 seconds names no minutes.
TEST_F(TextBuilders, DurationsInWords) {
  const DurationCase cases[] = {
      {0, "1 second"},           {1, "1 second"},
      {2, "2 seconds"},          {59, "59 seconds"},
      {-5, "-5 seconds"},        {60, "1 minute"},
      {65, "1 minute"},          {89, "1 minute"},
      {90, "2 minutes"},         {149, "2 minutes"},
      {150, "3 minutes"},        {3599, "60 minutes"},
      {3600, "1 hour"},          {3629, "1 hour"},
      {3630, "1 hour 1 minute"}, {3719, "1 hour 1 minute"},
      {3720, "1 hour 2 minutes"}, {7199, "1 hour 60 minutes"},
      {7200, "2 hours"},         {7229, "2 hours"},
      {7230, "2 hours 1 minute"}, {7320, "2 hours 2 minutes"},
      {10799, "2 hours 60 minutes"}, {360000, "100 hours"},
  };
  for (const DurationCase &c : cases) EXPECT_EQ(DateHelper::durationString(c.seconds), c.text) << c.seconds;
}

// With the combined texts gone, the result is joined from an hour part and a minute part: 3690 is
// one hour and 90 seconds, hence "1 hour 2 minutes". The plural hour text has no substitute, so
// its key shows instead, as for 7200. 7320 still reads normally because the key for several hours
// and several minutes was not removed.
TEST_F(TextBuilders, DurationsWithoutTheOptionalKeysAreComposed) {
  withoutKeys({"duration_one_hour_one_minute", "duration_one_hour_minutes", "duration_hours",
               "duration_hours_one_minute"});
  const DurationCase cases[] = {
      {3630, "1 hour 1 minute"},   {3690, "1 hour 2 minutes"},     {3629, "1 hour"},
      {7199, "1 hour 60 minutes"}, {7200, "duration_hours"},       {7230, "duration_hours 1 minute"},
      {7320, "2 hours 2 minutes"}, {10740, "2 hours 59 minutes"},
  };
  for (const DurationCase &c : cases) EXPECT_EQ(DateHelper::durationString(c.seconds), c.text) << c.seconds;
}

struct HeaderCase {
  const char *now;
  const char *date;
  const char *previous;  // nullptr: the first row
  // No value means that no header is expected, because the previous row falls on the same day.
  std::optional<QString> header;
};

// Today and tomorrow go by calendar day, not by 24 hours. Other dates get their weekday until the
// same clock time a week ahead, where the short date takes over: from 10:00 on 9 March, 09:59:59
// on the 16th is "Monday" and 10:00 is "3/16/26". Past dates have no such limit here; one four
// weeks back still reads "Monday".
TEST_F(TextBuilders, DayHeadersAcrossMidnightAndTheSummerTimeChange) {
  // The October rows tell clock time from elapsed time. From 23:30 on the 24th to 23:00 on the
  // 31st, 168 and a half hours pass because the clocks go back, yet the row still gets its
  // weekday.
  const HeaderCase cases[] = {
      // A week without a change of time: Monday 9 March 2026, 10:00.
      {"2026-03-09 10:00:00", "2026-03-09 00:00:00", nullptr, "Today"},
      {"2026-03-09 10:00:00", "2026-03-09 23:59:59", nullptr, "Today"},
      {"2026-03-09 10:00:00", "2026-03-09 23:59:59", "2026-03-09 08:00:00", std::nullopt},
      {"2026-03-09 10:00:00", "2026-03-10 00:00:00", "2026-03-09 23:59:59", "Tomorrow"},
      {"2026-03-09 10:00:00", "2026-03-08 12:00:00", nullptr, "Sunday"},
      {"2026-03-09 10:00:00", "2026-02-09 12:00:00", nullptr, "Monday"},
      {"2026-03-09 10:00:00", "2026-03-16 09:00:00", nullptr, "Monday"},
      {"2026-03-09 10:00:00", "2026-03-16 09:59:59", nullptr, "Monday"},
      {"2026-03-09 10:00:00", "2026-03-16 10:00:00", nullptr, "3/16/26"},
      {"2026-03-09 10:00:00", "2026-03-16 11:00:00", nullptr, "3/16/26"},
      // Saturday 28 March, 10:00 GMT; the clocks go forward that night.
      {"2026-03-28 10:00:00", "2026-03-29 00:30:00", nullptr, "Tomorrow"},
      {"2026-03-28 10:00:00", "2026-03-29 23:30:00", "2026-03-29 00:30:00", std::nullopt},
      {"2026-03-28 10:00:00", "2026-03-30 00:00:00", nullptr, "Monday"},
      {"2026-03-28 10:00:00", "2026-04-04 09:00:00", nullptr, "Saturday"},
      {"2026-03-28 10:00:00", "2026-04-04 11:00:00", nullptr, "4/4/26"},
      // Saturday 24 October, the night before the clocks go back.
      {"2026-10-24 23:30:00", "2026-10-25 01:30:00", nullptr, "Tomorrow"},
      {"2026-10-24 23:30:00", "2026-10-31 23:00:00", nullptr, "Saturday"},
      {"2026-10-24 23:30:00", "2026-10-31 23:30:00", nullptr, "10/31/26"},
  };
  for (const HeaderCase &c : cases) {
    SCOPED_TRACE(std::string(c.now) + " / " + c.date);
    std::optional<QDateTime> previous;
    // A row without a previous date leaves the optional empty, which is how the first row of a
    // list is passed.
    if (c.previous != nullptr) previous = at(c.previous);
    EXPECT_EQ(l10n::dayHeader(at(c.date), previous, at(c.now)), c.header);
  }
}

// An end today shows the time alone, tomorrow gets the word, and any other day gets its date,
// including yesterday. Weekday names are not used here, unlike in the day headers. Tomorrow's 9:00
// AM is only 22 hours after now, since the clocks go forward in between.
TEST_F(TextBuilders, DoNotDisturbEndsTodayTomorrowOrLater) {
  const QDateTime now = at("2026-03-28 10:00:00");
  struct Case {
    const char *end;
    const char *text;
  } cases[] = {
      {"2026-03-28 18:30:00", "Do not disturb until 6:30 PM"},
      {"2026-03-29 09:00:00", "Do not disturb until tomorrow, 9:00 AM"},
      {"2026-03-30 00:00:00", "Do not disturb until 3/30/26, 12:00 AM"},
      {"2026-03-27 23:59:00", "Do not disturb until 3/27/26, 11:59 PM"},
  };
  for (const Case &c : cases) {
    uint64_t seconds = static_cast<uint64_t>(at(c.end).toSecsSinceEpoch());
    EXPECT_EQ(l10n::doNotDisturbUntil(seconds, now).toStdString(), c.text) << c.end;
  }
  // Beyond any date: a text, not a crash.
  EXPECT_FALSE(l10n::doNotDisturbUntil(UINT64_MAX, now).isEmpty());
}

TEST_F(TextBuilders, MeetingTimesAndLists) {
  QDateTime start = at("2026-03-09 14:00:00"), end = at("2026-03-09 15:30:00");
  EXPECT_EQ(l10n::meetingTimes(false, start, end).toStdString(), "2:00 PM to 3:30 PM");
  EXPECT_EQ(l10n::meetingTimes(true, start, end).toStdString(), "Started 2:00 PM – ends 3:30 PM");
  EXPECT_EQ(l10n::joinedList({}), "");
  EXPECT_EQ(l10n::joinedList({"a"}), "a");
  EXPECT_EQ(l10n::joinedList({"a", "b"}), "a and b");
  EXPECT_EQ(l10n::joinedList({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(l10n::decimalText(int64_t{-1234567}), "-1,234,567");
  // The largest unsigned value must keep all its digits; passed through a double it would end in
  // 616.
  EXPECT_EQ(l10n::decimalText(UINT64_MAX), "18,446,744,073,709,551,615");
  // The lookup key is built from the plan's name, and here the key itself is the text that comes
  // back.
  EXPECT_EQ(l10n::planName("pro"), "account_plan_planName_pro");
  // Numbers get grouping and at most three decimals, so 0.0004 becomes "0". A bool, a text of
  // digits and an empty variant give no text, although QVariant could convert the first two to
  // numbers; the stored type decides.
  const struct {
    QVariant value;
    std::optional<QString> text;
  } anyValues[] = {
      {QVariant(int{-1234}), "-1,234"}, {QVariant(qulonglong{UINT64_MAX}), "18,446,744,073,709,551,615"},
      {QVariant(1234.5), "1,234.5"},    {QVariant(2.0), "2"},
      {QVariant(3.14159), "3.142"},     {QVariant(0.0004), "0"},
      {QVariant(true), std::nullopt},   {QVariant(QStringLiteral("12")), std::nullopt},
      {QVariant(), std::nullopt},
  };
  for (const auto &c : anyValues) EXPECT_EQ(l10n::decimalText(c.value), c.text) << c.value.toString().toStdString();
}

// The numeric types 1, 3, 4 and 5 have captions of their own; 0, 2 and 6 read "External".
TEST_F(TextBuilders, ContactNumberCaptionsFallBackToFixedWords) {
  const char *captions[] = {"External", "Extension", "External", "Mobile", "Work", "Home", "External"};
  for (uint32_t t = 0; t <= 6; t++) EXPECT_EQ(l10n::contactNumberLabel(t), captions[t]) << t;
  // From here two captions have no table entry, and the expected words still appear in place of
  // the bare keys.
  withoutKeys({"contact_number_mobile", "contact_number_video"});
  EXPECT_EQ(l10n::numberTypeCaption(3), "Mobile");
  struct Case {
    const char *name, *label;
  } names[] = {{"Email", "Email"}, {"Cloud", "Cloud"}, {"Video", "Video"}, {"Work", "Work"},
               {"Mobile", "Mobile"}, {"Pager", "Pager"}, {"work", "work"}};
  // The overload for names gives an unknown one back as it stands. "work" stays in lower case, so
  // the match with "Work" is case-sensitive.
  for (const Case &c : names) EXPECT_EQ(l10n::contactNumberLabel(QString(c.name)), c.label) << c.name;
}

TEST_F(TextBuilders, DateHelperDaysAndTimes) {
  DateHelper &h = DateHelper::shared();
  EXPECT_EQ(&h, &DateHelper::shared());
  EXPECT_FALSE(h.isSameDay(std::nullopt, at("2026-03-09 10:00:00")));
  EXPECT_TRUE(h.isSameDay(at("2026-03-29 00:00:00"), at("2026-03-29 23:59:59")));
  EXPECT_FALSE(h.isSameDay(at("2026-03-28 23:59:59"), at("2026-03-29 00:00:00")));
  // Days count from Sunday as 1 to Saturday as 7, unlike QDate::dayOfWeek, which starts with
  // Monday as 1. weekdaySymbols also begins with Sunday, so a weekday minus one is its index.
  EXPECT_EQ(h.weekday(at("2026-03-08 12:00:00")), 1);  // Sunday
  EXPECT_EQ(h.weekday(at("2026-03-14 12:00:00")), 7);  // Saturday
  EXPECT_EQ(h.weekdayName(at("2026-03-08 12:00:00")), "Sunday");
  EXPECT_EQ(h.weekdaySymbols().front(), "Sunday");
  EXPECT_EQ(h.monthSymbols().back(), "December");
  // The day of one date and the time of another, across the change of time.
  std::optional<QDateTime> combined = h.combine(at("2026-03-29 08:00:00"), at("2026-01-05 14:45:59"));
  ASSERT_TRUE(combined);
  // The clock reading is carried over, not the winter offset of the date it came from, so 14:45
  // becomes British Summer Time. The seconds are dropped: 45:59 turns into 45:00.
  EXPECT_EQ(combined->toString("yyyy-MM-dd HH:mm:ss t"), "2026-03-29 14:45:00 BST");
  EXPECT_EQ(DateHelper::timeText(at("2026-03-09 09:05:00")), "9:05 AM");
  // The short style never shows seconds, also in the C locale whose own short style has them.
  for (auto [locale, text] : {std::pair{QLocale::c(), "09:05"}, std::pair{QLocale(QLocale::German), "09:05"}}) {
    QLocale::setDefault(locale);
    EXPECT_EQ(DateHelper::timeText(at("2026-03-09 09:05:07")), text) << locale.name().toStdString();
  }
  // The loop leaves the German locale as the default, and the date below expects the US order.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(DateHelper::dateText(at("2026-03-09 09:05:00"), DateHelper::DateStyle::shortStyle), "3/9/26");
}

// Each locale is checked twice, passed as an argument and then set as the default, which the call
// without an argument must follow.
TEST_F(TextBuilders, TheHourCycleFollowsTheLocaleAsIcuAndQtAgree) {
  struct Case {
    QLocale locale;
    bool twelve;
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), true},
               {QLocale(QLocale::English, QLocale::UnitedKingdom), false},
               {QLocale(QLocale::German, QLocale::Germany), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    EXPECT_EQ(DateHelper::uses12HourClock(c.locale), c.twelve);
    // QLocale's own CLDR data says the same.
    EXPECT_EQ(c.locale.timeFormat(QLocale::ShortFormat).contains("AP", Qt::CaseInsensitive), c.twelve);
    QLocale::setDefault(c.locale);
    EXPECT_EQ(DateHelper::uses12HourClock(), c.twelve);
  }
}

}  // namespace
