/*
 * Checks repetition rules from the core's JSON to the finished sentence: decoding, coding,
 * equality, the enumerations, the bit walk, ordinals and the text itself. Most cases are tables of
 * JSON and expected results, run through decode() and then repetitionString(). The results depend
 * on two settings shared by the whole process, the default QLocale and the loaded string tables,
 * which the fixture sets before each test.
 */
#include "phone/hollin/desktop/app/states/ConferenceRepetition.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/Ordinals.h"
#include "phone/hollin/desktop/app/states/RepetitionText.h"
#include "tests/support/ui_log_capture.h"

namespace {

using Rule = ConferenceRepetition;

// A document that does not parse is recorded as a failure here and gives no rule, so callers
// assert on the result before using it. The rule holds its own strings and may outlive the
// document, which ends with this function.
std::optional<Rule> decode(const char *json) {
  std::optional<JsonDocument> o = jsonDataToDocument(json, "TEST");
  EXPECT_TRUE(o) << json;
  return o ? Rule::fromJson(o->root().object()) : std::nullopt;
}

Rule weekly(int64_t interval) {
  Rule r;
  r.frequency = Rule::Frequency::weekly;
  r.interval = interval;
  return r;
}

// Some tests switch the default locale to German or British English. SetUp puts US English back
// before each test, and TearDown leaves the C locale, so no test depends on the one run before it.
class Repetition : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    l10n::useTables(StringTables::fromResources({"en-US"}));
  }
  void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

TEST_F(Repetition, RepliesDecodeWithOptionalKeysOutsideTheirKindsAbsent) {
  // 65 is 64 + 1, bits 6 and 0: Sunday and Monday.
  std::optional<Rule> r = decode(R"({"frequency":"weekly","interval":2,"days_of_week_mask":65})");
  ASSERT_TRUE(r);
  Rule expected = weekly(2);
  expected.daysOfWeekMask = 65;
  EXPECT_EQ(*r, expected);

  struct Case {
    const char *json;
    std::optional<Rule::DayWhat> what;
    std::optional<Rule::DayWhich> which;
  } days[] = {
      {R"({"frequency":"monthly","interval":1,"month_day_what":9,"month_day_which":"second"})", Rule::DayWhat::day,
       Rule::DayWhich::second},
      {R"({"frequency":"monthly","interval":1,"month_day_what":0,"month_day_which":"last"})", Rule::DayWhat::monday,
       Rule::DayWhich::last},
      {R"({"frequency":"monthly","interval":1,"month_day_what":10,"month_day_which":"Second"})", std::nullopt,
       std::nullopt},
      {R"({"frequency":"monthly","interval":1,"month_day_what":-1,"month_day_which":3})", std::nullopt, std::nullopt},
      {R"({"frequency":"monthly","interval":1,"month_day_what":"3","month_day_which":null})", std::nullopt,
       std::nullopt},
  };
  // Only the optional fields are bad in these rules, so each must still decode; 10 and -1 lie just
  // outside the raw values 0 to 9, and "Second" fails on its capital.
  for (const Case &c : days) {
    SCOPED_TRACE(c.json);
    std::optional<Rule> d = decode(c.json);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->monthDayWhat, c.what);
    EXPECT_EQ(d->monthDayWhich, c.which);
  }

  // The required keys are valid here, so a count given as text, an end date given as a number and
  // a fractional mask read as absent without costing the rule.
  std::optional<Rule> mixed = decode(
      R"({"frequency":"yearly","interval":1,"count":"5","until":7,"days_of_month_mask":0,"months_of_year_mask":2.5})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->count, std::nullopt);
  EXPECT_EQ(mixed->until, std::nullopt);
  EXPECT_EQ(mixed->daysOfMonthMask, 0);  // present and selecting nothing
  EXPECT_EQ(mixed->monthsOfYearMask, std::nullopt);

  // Each of these lacks a required key or holds it in an unusable form, which refuses the whole
  // rule, unlike the optional keys above.
  for (const char *bad : {R"({"interval":1})", R"({"frequency":"Weekly","interval":1})",
                          R"({"frequency":"weekly"})", R"({"frequency":"weekly","interval":"1"})",
                          R"({"frequency":3,"interval":1})"}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(Rule::fromJson(JsonObjectView()), std::nullopt);
}

TEST_F(Repetition, TheCodedFormHoldsOnlyWhatIsPresentAndReadsBack) {
  Rule r = weekly(2);
  r.daysOfWeekMask = 3;
  std::optional<std::string> json = dataToJson(r.toJson());
  ASSERT_TRUE(json);
  // The whole text is compared, so this also fixes the order of the keys and shows that the six
  // absent fields leave no trace, not even a null.
  EXPECT_EQ(*json, R"({"frequency":"weekly","interval":2,"days_of_week_mask":3})");
  Rule full;
  full.frequency = Rule::Frequency::yearly;
  full.interval = 3;
  full.count = 4;
  full.until = "2026-12-31";
  full.daysOfWeekMask = 1;
  full.daysOfMonthMask = 2;
  // 2048 is bit 11, December, the last month a mask can name.
  full.monthsOfYearMask = 2048;
  full.monthDayWhat = Rule::DayWhat::weekend;
  full.monthDayWhich = Rule::DayWhich::fourth;
  JsonDocument coded;
  std::string why;
  ASSERT_TRUE(coded.read(dataToJson(full.toJson()).value_or(""), false, &why)) << why;
  // One key for each field: a new field that writeTo() forgets would not show in this count, but
  // one it writes has to be added here.
  EXPECT_EQ(coded.root().object().size(), 9u);
  EXPECT_EQ(Rule::fromJson(coded.root().object()), full);
}

TEST_F(Repetition, RulesAreEqualOnlyWhenAllNineFieldsAre) {
  Rule a = weekly(1), b = weekly(1);
  EXPECT_EQ(a, b);
  // The three steps differ in kind: two present masks with different values, then a count present
  // on one side only, then equal counts with an end date on one side only.
  a.daysOfWeekMask = 1;
  b.daysOfWeekMask = 2;
  EXPECT_NE(a, b);
  b.daysOfWeekMask = 1;
  EXPECT_EQ(a, b);
  b.count = 5;
  EXPECT_NE(a, b);
  a.count = 5;
  a.until = "2026-01-01";
  EXPECT_NE(a, b);
  Rule c = weekly(1);
  c.monthsOfYearMask = 0;
  EXPECT_NE(c, weekly(1));  // a mask of 0 is not an absent mask
}

TEST_F(Repetition, EnumerationsByTextNumberAndPosition) {
  EXPECT_EQ(Rule::frequencyAt(3), Rule::Frequency::yearly);
  EXPECT_EQ(Rule::frequencyAt(0), Rule::Frequency::daily);
  EXPECT_EQ(Rule::frequencyAt(4), std::nullopt);
  EXPECT_EQ(Rule::frequencyAt(-1), std::nullopt);
  EXPECT_EQ(Rule::dayWhichAt(4), Rule::DayWhich::last);
  EXPECT_EQ(Rule::dayWhichAt(5), std::nullopt);
  // The raw values are what the JSON carries, so each number has to come through the enumeration
  // unchanged.
  for (int64_t n = 0; n <= 9; n++) EXPECT_EQ(static_cast<int64_t>(*Rule::dayWhat(n)), n);
  EXPECT_EQ(Rule::dayWhat(10), std::nullopt);
  EXPECT_EQ(Rule::dayWhat(-1), std::nullopt);
  EXPECT_EQ(Rule::frequencyNamed("monthly"), Rule::Frequency::monthly);
  EXPECT_EQ(Rule::frequencyNamed("Monthly"), std::nullopt);
  EXPECT_EQ(Rule::text(Rule::DayWhich::third), "third");
}

TEST_F(Repetition, DayNamesComeFromTheCalendarWithMondayFirst) {
  const char *english[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
                           "Sunday", "weekday", "weekend day", "day"};
  for (int n = 0; n <= 9; n++) EXPECT_EQ(Rule::localizedName(*Rule::dayWhat(n)), english[n]) << n;
  // The list must start with Sunday here too. If it followed the locale's own first day, moving
  // the first name to the end would make Monday read "Dienstag".
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));  // weeks start on Monday there
  EXPECT_EQ(Rule::localizedName(Rule::DayWhat::monday), "Montag");
  EXPECT_EQ(Rule::localizedName(Rule::DayWhat::sunday), "Sonntag");
}

// 5 is binary 101 and gives positions 0 and 2. INT64_MIN has the top bit alone, position 63, and
// -1 converted to unsigned has all 64 bits set.
TEST_F(Repetition, SetBitIndicesWalksMasksAsUnsigned) {
  struct Case {
    uint64_t mask;
    std::vector<int> positions;
  } cases[] = {{0, {}}, {5, {0, 2}}, {1ull << 40, {40}}, {static_cast<uint64_t>(INT64_MIN), {63}}};
  for (const Case &c : cases) EXPECT_EQ(setBitIndices(c.mask), c.positions) << c.mask;
  EXPECT_EQ(setBitIndices(static_cast<uint64_t>(int64_t{-1})).size(), 64u);
}

// 13 is the exception among the English endings, "13th" and not "13rd". 32 is no day of a month,
// but a mask can have that bit set, so it needs a text as well.
TEST_F(Repetition, OrdinalsFollowTheLocale) {
  struct Case {
    QLocale locale;
    int64_t n;
    const char *text;
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), 31, "31st"},
               {QLocale(QLocale::English, QLocale::UnitedStates), 32, "32nd"},
               {QLocale(QLocale::English, QLocale::UnitedStates), 13, "13th"},
               {QLocale(QLocale::English, QLocale::UnitedKingdom), 23, "23rd"},
               {QLocale(QLocale::German, QLocale::Germany), 31, "31."}};
  for (const Case &c : cases) {
    QLocale::setDefault(c.locale);
    EXPECT_EQ(ordinalText(c.n), c.text) << c.locale.name().toStdString() << " " << c.n;
  }
}

// A rule as the core sends it and the complete sentence expected in US English.
struct SentenceCase {
  const char *json;
  const char *sentence;
};

// The cases cover each frequency with its pattern present, absent, empty and out of range, then
// the endings. A daily rule ignores its masks. A month-day mask of 0 still outranks "second
// Tuesday", and a count outranks an end date.
TEST_F(Repetition, SentencesOfRules) {
  // Masks by their bits: 384 is bits 7 and 8, past the seven weekdays, and 4096 is bit 12, past
  // December, so neither adds a pattern. 3221225472 is bits 30 and 31, the 31st and 32nd, since
  // days of the month are not cut at 31. 2049 is bits 0 and 11, January and December.
  const SentenceCase cases[] = {
      {R"({"frequency":"daily","interval":1})", "Every day"},
      {R"({"frequency":"daily","interval":3,"days_of_week_mask":3,"months_of_year_mask":1})", "Every 3 days"},
      {R"({"frequency":"weekly","interval":2,"days_of_week_mask":5,"count":5})",
       "Every 2 weeks on Monday, Wednesday, 5 times"},
      {R"({"frequency":"weekly","interval":1,"days_of_week_mask":65})", "Every week on Monday, Sunday"},
      {R"({"frequency":"weekly","interval":1,"days_of_week_mask":0})", "Every week"},
      {R"({"frequency":"weekly","interval":1,"days_of_week_mask":384})", "Every week"},
      {R"({"frequency":"weekly","interval":1})", "Every week"},
      // A negative mask from the core ends like any other.
      {R"({"frequency":"weekly","interval":1,"days_of_week_mask":-1})",
       "Every week on Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday"},
      {R"({"frequency":"monthly","interval":1,"days_of_month_mask":3221225472})", "Every month on the 31st, 32nd"},
      {R"({"frequency":"monthly","interval":1,"days_of_month_mask":0,"month_day_what":1,"month_day_which":"second"})",
       "Every month"},
      {R"({"frequency":"monthly","interval":1,"month_day_what":1,"month_day_which":"second"})",
       "Every month on the second Tuesday"},
      {R"({"frequency":"monthly","interval":6,"month_day_what":7,"month_day_which":"last","count":1})",
       "Every 6 months on the last weekday, once"},
      {R"({"frequency":"monthly","interval":1,"month_day_what":1})", "Every month"},
      {R"({"frequency":"yearly","interval":1,"months_of_year_mask":2049})", "Every year in January, December"},
      {R"({"frequency":"yearly","interval":1,"months_of_year_mask":4,"month_day_what":8,"month_day_which":"first"})",
       "Every year in March on the first weekend day"},
      {R"({"frequency":"yearly","interval":1,"months_of_year_mask":4,"month_day_which":"first"})",
       "Every year in March"},
      {R"({"frequency":"yearly","interval":2,"months_of_year_mask":4096})", "Every 2 years"},
      {R"({"frequency":"daily","interval":1,"count":1})", "Every day, once"},
      {R"({"frequency":"daily","interval":1,"count":0})", "Every day, 0 times"},
      {R"({"frequency":"daily","interval":1,"count":1000})", "Every day, 1,000 times"},
      {R"({"frequency":"weekly","interval":1,"days_of_week_mask":16,"until":"2026-04-30"})",
       "Every week on Friday until 4/30/26"},
      {R"({"frequency":"daily","interval":1,"until":"2026-04-30"})", "Every day until 4/30/26"},
      {R"({"frequency":"daily","interval":1,"count":2,"until":"2026-04-30"})", "Every day, 2 times"},
  };
  for (const SentenceCase &c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<Rule> r = decode(c.json);
    ASSERT_TRUE(r);
    EXPECT_EQ(repetitionString(*r).toStdString(), c.sentence);
  }
}

// The date must be year, month, day and nothing more. A different order, a time already attached
// or a day that February lacks costs the sentence its ending, not the rest of its text.
TEST_F(Repetition, AnUnreadableEndDateIsLoggedAndLeftOut) {
  UiLogCapture log;
  for (const char *until : {"30/04/2026", "2026-04-30T10:00:00", "2026-02-30", ""}) {
    Rule r = weekly(1);
    r.until = until;
    EXPECT_EQ(repetitionString(r).toStdString(), "Every week") << until;
  }
  // One line for each rejected value, in the order of the loop; the first is checked in full.
  std::vector<UiLogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].tag, "L10N");
  EXPECT_EQ(lines[0].function, "repetitionString(from:)");
  EXPECT_EQ(lines[0].message, "Couldn't create date from provided date 30/04/2026! Ignoring parameter...");
}

// Only the locale changes, while the tables loaded by SetUp stay en-US. The frame of the sentence
// therefore remains English, and the weekday names, ordinals and dates turn German.
TEST_F(Repetition, GermanSentencesTakeTheLocalesNamesOrdinalsAndDates) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // 1073741825 is 2^30 + 1, bits 0 and 30, which are days 1 and 31.
  std::optional<Rule> r = decode(R"({"frequency":"monthly","interval":1,"days_of_month_mask":1073741825})");
  ASSERT_TRUE(r);
  EXPECT_EQ(repetitionString(*r).toStdString(), "Every month on the 1., 31.");
  r = decode(R"({"frequency":"weekly","interval":1,"days_of_week_mask":2,"until":"2026-04-30"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(repetitionString(*r).toStdString(), "Every week on Dienstag until 30.04.26");
}

}  // namespace
