// The editor's rules that need no window: repetition presets and custom
// rules (checked against python3-dateutil's reading of them as RRULEs),
// the end of a series, titles, and participant tokens.

#include <gtest/gtest.h>

#include <QDate>
#include <sstream>

#include "phone/hollin/desktop/app/meetingeditor/ParticipantTokens.h"
#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"
#include "phone/hollin/desktop/app/meetingeditor/TitleRules.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

using Frequency = ConferenceRepetition::Frequency;
using RepetitionRules::CustomChoice;

// A rule that can't be written as JSON becomes an empty string, which equals none of the expected
// texts, so the comparison itself fails.
std::string json(const ConferenceRepetition &rule) { return dataToJson(rule.toJson()).value_or(""); }

// The rule as an RRULE, written here from the meaning of its fields: bit 0
// of a weekday mask is Monday, bit i of the day mask day i + 1, bit i of
// the month mask month i + 1.
std::string rrule(const ConferenceRepetition &r) {
  // Indexed by the enumerator's value, so the order has to follow that of Frequency.
  static const char *const freq[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static const char *const day[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::ostringstream out;
  // COUNT=20 is also where walked() stops, so the two lists can be compared whole.
  out << "FREQ=" << freq[static_cast<int>(r.frequency)] << ";INTERVAL=" << r.interval << ";COUNT=20";
  // Names the set bits in rising order, joined by commas; `name` gets the bit's index from zero.
  // Mask 17 over 7 bits has bits 0 and 4 set and gives "MO,FR".
  auto list = [&](int64_t mask, int bits, auto name) {
    std::string s;
    for (int i = 0; i < bits; i++)
      if (mask >> i & 1) s += (s.empty() ? "" : ",") + name(i);
    return s;
  };
  if (r.daysOfWeekMask) out << ";BYDAY=" << list(*r.daysOfWeekMask, 7, [](int i) { return std::string(day[i]); });
  if (r.daysOfMonthMask)
    out << ";BYMONTHDAY=" << list(*r.daysOfMonthMask, 31, [](int i) { return std::to_string(i + 1); });
  if (r.monthsOfYearMask)
    out << ";BYMONTH=" << list(*r.monthsOfYearMask, 12, [](int i) { return std::to_string(i + 1); });
  // The nth-day form needs both fields; with one of them alone nothing is written for it.
  if (r.monthDayWhat && r.monthDayWhich) {
    int what = static_cast<int>(*r.monthDayWhat);
    // 0 to 6 is a single weekday, 7 Monday to Friday, 8 the weekend, and what is left stands for
    // any day.
    std::string days = what < 7 ? day[what] : what == 7 ? "MO,TU,WE,TH,FR" : what == 8 ? "SA,SU" : "MO,TU,WE,TH,FR,SA,SU";
    int which = static_cast<int>(*r.monthDayWhich);
    // BYSETPOS picks one day out of those BYDAY matches in the month, counted from 1, or from the
    // end when negative. So `which` 0 becomes 1 and 4, the last, becomes -1: the last weekend day
    // is "BYDAY=SA,SU;BYSETPOS=-1".
    out << ";BYDAY=" << days << ";BYSETPOS=" << (which == 4 ? -1 : which + 1);
  }
  return out.str();
}

// The first 20 days of the rule from `start`, found by walking the
// calendar day by day with the fields' meaning (interval 1 only).
std::vector<std::string> walked(const ConferenceRepetition &r, QDate start) {
  std::vector<std::string> days;
  // Decides for one day on its own whether the rule falls on it. It never looks at the interval,
  // so a rule with an interval above 1 would get too many days.
  auto matches = [&](QDate d) {
    int weekday = d.dayOfWeek() - 1;  // 0 Monday
    switch (r.frequency) {
      case Frequency::daily:
        return true;
      case Frequency::weekly:
        // Without a mask a weekly rule repeats on the weekday of its start, just as an RRULE takes
        // it from DTSTART.
        return r.daysOfWeekMask ? (*r.daysOfWeekMask >> weekday & 1) != 0 : weekday == start.dayOfWeek() - 1;
      case Frequency::monthly:
      case Frequency::yearly: {
        // The month mask is only a filter here: mask 32 has bit 5 set, so a yearly rule goes on to
        // the day checks in June alone.
        if (r.frequency == Frequency::yearly && r.monthsOfYearMask && !(*r.monthsOfYearMask >> (d.month() - 1) & 1))
          return false;
        // A day the month lacks is never reached by the walk, so day 31 skips the shorter months
        // instead of moving to their last day.
        if (r.daysOfMonthMask) return (*r.daysOfMonthMask >> (d.day() - 1) & 1) != 0;
        if (r.monthDayWhat && r.monthDayWhich) {
          int what = static_cast<int>(*r.monthDayWhat);
          auto fits = [&](QDate x) {
            int wd = x.dayOfWeek() - 1;
            return what < 7 ? wd == what : what == 7 ? wd < 5 : what == 8 ? wd >= 5 : true;
          };
          // Lists the fitting days of this month in order. Even a single weekday occurs at least
          // four times in a month, so indexes 0 to 3 and back() always exist.
          std::vector<int> inMonth;
          for (int i = 1; i <= d.daysInMonth(); i++)
            if (fits(QDate(d.year(), d.month(), i))) inMonth.push_back(i);
          int which = static_cast<int>(*r.monthDayWhich);
          // For the last weekend day of January 2025 the list is 4, 5, 11, 12, 18, 19, 25, 26, and
          // back() gives 26.
          int wanted = which == 4 ? inMonth.back() : inMonth[which];
          return d.day() == wanted;
        }
        // With no day choice the start's day of the month counts, and for a yearly rule without a
        // month mask the start's month too. From 6 January, a yearly rule for March and October
        // gives 6 March and 6 October.
        bool month = r.frequency == Frequency::monthly || r.monthsOfYearMask || d.month() == start.month();
        return month && d.day() == start.day();
      }
    }
    return false;
  };
  // The limit of 30 years ends the walk for a rule that matches no day, and still leaves room for
  // 20 days of a rule that gives one a year.
  for (QDate d = start; days.size() < 20 && d < start.addYears(30); d = d.addDays(1))
    if (matches(d)) days.push_back(d.toString(Qt::ISODate).toStdString());
  return days;
}

// Runs the rule through dateutil in a Python process. The rule and the start go in as arguments,
// and the dates come back one per line in the ISO form that walked() also uses.
std::vector<std::string> dateutil(const std::string &rule, QDate start) {
  return split_lines(python_output(R"(
import sys
from datetime import datetime
from dateutil.rrule import rrulestr
start = datetime.strptime(sys.argv[2], '%Y-%m-%d')
for d in rrulestr(sys.argv[1], dtstart=start):
    print(d.strftime('%Y-%m-%d'))
)",
                                   {rule, start.toString(Qt::ISODate).toStdString()}));
}

}  // namespace

TEST(RepetitionRulesTest, PresetsAndWhichRulesNeedTheCustomItem) {
  // Item 0 means no repetition and item 5 is the custom one, so neither has a preset; nor has an
  // index outside the menu.
  EXPECT_FALSE(RepetitionRules::preset(0));
  EXPECT_FALSE(RepetitionRules::preset(5));
  EXPECT_FALSE(RepetitionRules::preset(-1));
  const char *presets[] = {R"({"frequency":"daily","interval":1})", R"({"frequency":"weekly","interval":1})",
                           R"({"frequency":"monthly","interval":1})", R"({"frequency":"yearly","interval":1})"};
  for (int i = 1; i <= 4; i++) {
    std::optional<ConferenceRepetition> rule = RepetitionRules::preset(i);
    ASSERT_TRUE(rule);
    EXPECT_EQ(json(*rule), presets[i - 1]);
    // The way back from rule to menu item has to agree, or a preset would show as another item
    // when its meeting is opened again.
    EXPECT_EQ(RepetitionRules::menuIndex(rule), i);
  }
  EXPECT_EQ(RepetitionRules::menuIndex(std::nullopt), 0);
  auto rule = [](Frequency f, int64_t interval) {
    ConferenceRepetition r;
    r.frequency = f;
    r.interval = interval;
    return r;
  };
  // A rule needs the custom item when its interval isn't 1 or when it sets a field that refines
  // its own frequency, even to an empty mask. A count doesn't matter, as the end of a series has
  // its own menu, and a weekday mask on a monthly rule is ignored.
  struct {
    ConferenceRepetition rule;
    int index;
  } rows[] = {
      {rule(Frequency::daily, 2), 5},
      {[&] { auto r = rule(Frequency::weekly, 1); r.daysOfWeekMask = 1; return r; }(), 5},
      {[&] { auto r = rule(Frequency::weekly, 1); r.count = 5; return r; }(), 2},
      {[&] { auto r = rule(Frequency::monthly, 1); r.monthDayWhich = ConferenceRepetition::DayWhich::second; return r; }(), 5},
      {[&] { auto r = rule(Frequency::monthly, 1); r.daysOfWeekMask = 3; return r; }(), 3},
      {[&] { auto r = rule(Frequency::yearly, 1); r.monthsOfYearMask = 0; return r; }(), 5},
      {rule(Frequency::yearly, 3), 5},
      {rule(Frequency::yearly, 1), 4},
  };
  for (const auto &row : rows) EXPECT_EQ(RepetitionRules::menuIndex(row.rule), row.index) << json(row.rule);
}

TEST(RepetitionRulesTest, TheEndOfASeries) {
  // Tag 0 is no end, 1 a count and 2 a last day. An unknown tag such as 7 acts like 0, and so does
  // tag 1 with an empty count, while the text "0" is kept as a count of 0.
  struct {
    int tag;
    const char *count;
    QDate until;
    const char *want;
  } rows[] = {
      {0, "5", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1})"},
      {1, "5", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1,"count":5})"},
      {1, "0", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1,"count":0})"},
      {1, "", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1})"},
      {2, "5", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1,"until":"2025-01-09"})"},
      {7, "5", QDate(2025, 1, 9), R"({"frequency":"weekly","interval":1})"},
  };
  for (const auto &row : rows) {
    ConferenceRepetition r = *RepetitionRules::preset(2);
    // Both ends are set beforehand so that each row also shows that applyEnd clears whatever it
    // doesn't set.
    r.count = 3;
    r.until = "2020-01-01";
    RepetitionRules::applyEnd(r, row.tag, row.count, row.until);
    EXPECT_EQ(json(r), row.want) << row.tag << " " << row.count;
    // The tag read back follows what was stored, not the tag passed in: tag 1 with an empty count
    // reads back as 0.
    EXPECT_EQ(RepetitionRules::endTag(r), r.until ? 2 : r.count ? 1 : 0);
  }
  EXPECT_EQ(RepetitionRules::digitsOnly("1a2b"), "12");
  EXPECT_EQ(RepetitionRules::digitsOnly("abc"), "");
  // Digits of other scripts count as digits here and are kept, although customInterval below
  // refuses them.
  EXPECT_EQ(RepetitionRules::digitsOnly(QString::fromUtf8("٣x4")), QString::fromUtf8("٣4"));
}

TEST(RepetitionRulesTest, CustomIntervalsAreWholeNumbersFromOneTo999) {
  // The value decides, not the number of characters: "007" is 7, while "000" and "1000" are out of
  // range. The twenty-digit text must be refused too, not wrapped round into some valid number.
  struct {
    const char *text;
    int want;  // 0: refused
  } rows[] = {{"1", 1}, {"12", 12}, {"999", 999}, {"", 0}, {"0", 0}, {"000", 0}, {"1000", 0},
              {"99999999999999999999", 0}, {"٣", 0}, {"-1", 0}, {"007", 7}};
  for (const auto &row : rows)
    EXPECT_EQ(RepetitionRules::customInterval(QString::fromUtf8(row.text)).value_or(0), row.want) << row.text;
}

// Each composed rule, read as an RRULE by dateutil, gives the days its
// fields mean.
TEST(RepetitionRulesTest, CustomRulesAndTheDaysTheyGive) {
  // A Monday that is also the 6th, which sets the days for rules that name none of their own.
  QDate monday(2025, 1, 6);
  // Each chosen index becomes a bit: days 0 and 30 give 1 + 2^30 = 1073741825, months 2 and 9 give
  // 4 + 512 = 516. The flag after the lists chooses between them and the nth-day pair: with false,
  // the {3} of the weekend row is dropped. A pair out of range, such as 10, leaves out both of its
  // fields.
  struct {
    const char *name;
    CustomChoice choice;
    const char *json;
  } rows[] = {
      {"weekly Monday and Friday", {Frequency::weekly, 1, {0, 4}},
       R"({"frequency":"weekly","interval":1,"days_of_week_mask":17})"},
      {"weekly no day", {Frequency::weekly, 1, {}}, R"({"frequency":"weekly","interval":1})"},
      {"monthly 1st and 31st", {Frequency::monthly, 1, {}, {0, 30}},
       R"({"frequency":"monthly","interval":1,"days_of_month_mask":1073741825})"},
      {"monthly no day", {Frequency::monthly, 1}, R"({"frequency":"monthly","interval":1,"days_of_month_mask":0})"},
      {"monthly last weekend day", {Frequency::monthly, 1, {}, {3}, {}, false, 4, 8},
       R"({"frequency":"monthly","interval":1,"month_day_what":8,"month_day_which":"last"})"},
      {"monthly second Tuesday", {Frequency::monthly, 1, {}, {}, {}, false, 1, 1},
       R"({"frequency":"monthly","interval":1,"month_day_what":1,"month_day_which":"second"})"},
      {"monthly bad day choice", {Frequency::monthly, 1, {}, {}, {}, false, 1, 10},
       R"({"frequency":"monthly","interval":1})"},
      {"yearly March and October", {Frequency::yearly, 1, {}, {}, {2, 9}},
       R"({"frequency":"yearly","interval":1,"months_of_year_mask":516})"},
      {"yearly no month", {Frequency::yearly, 1, {}, {}, {}, true, 0, 0, true, 0, 0},
       R"({"frequency":"yearly","interval":1,"months_of_year_mask":0})"},
      {"yearly first weekday of June", {Frequency::yearly, 1, {}, {}, {5}, true, 0, 0, true, 0, 7},
       R"({"frequency":"yearly","interval":1,"months_of_year_mask":32,"month_day_what":7,"month_day_which":"first"})"},
      {"daily", {Frequency::daily, 1}, R"({"frequency":"daily","interval":1})"},
  };
  for (const auto &row : rows) {
    ConferenceRepetition rule = RepetitionRules::composeCustom(row.choice);
    EXPECT_EQ(json(rule), row.json) << row.name;
    // The end isn't part of the custom choice; applyEnd adds it afterwards.
    EXPECT_FALSE(rule.count);
    EXPECT_FALSE(rule.until);
    // An empty mask names no day; dateutil would read it as none given.
    if (rule.daysOfMonthMask == 0 || rule.monthsOfYearMask == 0 ||
        (rule.frequency == Frequency::monthly && !rule.daysOfMonthMask && !rule.monthDayWhat))
      continue;
    std::vector<std::string> want = walked(rule, monday);
    // Fewer than 20 would mean the walk ran into its 30-year limit, and the comparison below would
    // then fail for the wrong reason.
    ASSERT_EQ(want.size(), 20u) << row.name;
    EXPECT_EQ(dateutil(rrule(rule), monday), want) << row.name << " " << rrule(rule);
  }
  // Intervals: every second week on Monday and Friday, by dateutil alone.
  ConferenceRepetition fortnight = RepetitionRules::composeCustom({Frequency::weekly, 2, {0, 4}});
  // walked() can't check an interval of 2, so the dates are written out: 6 and 10 January, then
  // the week of the 13th is skipped and the 20th follows.
  std::vector<std::string> days = dateutil(rrule(fortnight), monday);
  ASSERT_EQ(days.size(), 20u);
  EXPECT_EQ(days[0], "2025-01-06");
  EXPECT_EQ(days[1], "2025-01-10");
  EXPECT_EQ(days[2], "2025-01-20");
}

TEST(TitleRulesTest, LengthsThatCanBeSavedAndTheLongestTitle) {
  // A title that was loaded needs three characters to be savable, one being typed only two.
  EXPECT_FALSE(TitleRules::savableOnLoad("ab"));
  EXPECT_TRUE(TitleRules::savableOnLoad("abc"));
  EXPECT_FALSE(TitleRules::typed("a").savable);
  EXPECT_TRUE(TitleRules::typed("ab").savable);
  QString long300(300, QLatin1Char('x'));
  EXPECT_EQ(TitleRules::typed(long300).text.size(), 256);
  // Characters as seen: a flag is one, however many code units it takes.
  QString flags;
  // A flag is two code points outside the basic plane, so four UTF-16 units; 256 of them are the
  // 1024 units expected below. A cut by code units would keep only 64 flags.
  for (int i = 0; i < 300; i++) flags += QString::fromUtf8("🇬🇧");
  TitleRules::Typed cut = TitleRules::typed(flags);
  EXPECT_EQ(TitleRules::visibleLength(cut.text), 256);
  EXPECT_EQ(cut.text.size(), 256 * 4);
  // Eight code units but only two visible characters, so still too short for a loaded title.
  EXPECT_FALSE(TitleRules::savableOnLoad(QString::fromUtf8("🇬🇧🇬🇧")));
  EXPECT_EQ(TitleRules::typed(QString(256, QLatin1Char('y'))).text.size(), 256);
}

TEST(ParticipantTokensTest, TypedTextBecomesATokenOrNothing) {
  // The name is all that stands before the last "<", trailing space included, and the address is
  // what the brackets enclose. Without a closing bracket the whole text serves as both. A ">" that
  // comes before the "<" gives no token.
  struct {
    const char *text;
    const char *name;  // nullptr: no token
    const char *email;
  } rows[] = {
      {"ann@example.org", "ann@example.org", "ann@example.org"},
      {"Ann Lee <ann@example.org>", "Ann Lee ", "ann@example.org"},
      {"word@other", nullptr, nullptr},
      {"Ann <ann@example", nullptr, nullptr},
      {"<ann@example.org", "<ann@example.org", "<ann@example.org"},  // no ">": the whole text
      {"a <b> <ann@example.org>", "a <b> ", "ann@example.org"},
      {"ann@example.org> x <", nullptr, nullptr},
      {"", nullptr, nullptr},
      // An address broken over lines is none, whatever the break.
      {"ann@exam\nple.org", nullptr, nullptr},
      {"Ann <ann@example.\rorg>", nullptr, nullptr},
      {"ann@example.org\n", nullptr, nullptr},
      {"ann\u2028@example.org", nullptr, nullptr},
  };
  for (const auto &row : rows) {
    std::optional<ParticipantToken> token = ParticipantTokens::fromEditingString(QString::fromUtf8(row.text));
    if (row.name == nullptr) {
      EXPECT_FALSE(token) << row.text;
      continue;
    }
    ASSERT_TRUE(token) << row.text;
    EXPECT_EQ(token->name.toStdString(), row.name);
    EXPECT_EQ(token->email.toStdString(), row.email);
  }
}

TEST(ParticipantTokensTest, CompletionsLoadingAndSaving) {
  std::string why;
  // Only the first and third entries can be completed: the second has no address and the fourth is
  // another type of result.
  std::optional<SearchResults> results = SearchResults::decode(parsedReply(R"({"total_entries": 4, "results": [
      {"result_type": 1, "id": 1, "display_name": "Ann Lee", "first_name": "Ann", "last_name": "Lee", "email": "ann@example.org"},
      {"result_type": 1, "id": 2, "display_name": "No Mail", "first_name": "", "last_name": ""},
      {"result_type": 1, "id": 3, "display_name": "Bo", "first_name": "Bo", "last_name": "", "email": "bo@example.org"},
      {"result_type": 7, "id": 4, "title": "chat", "convid": "4"}]})"),
                                                                 &why);
  ASSERT_TRUE(results) << why;
  EXPECT_EQ(ParticipantTokens::completions(*results, {}).join("|"), "Ann Lee <ann@example.org>|Bo <bo@example.org>");
  // Someone who already has a token isn't offered again. The token's name is "Bo " with a space,
  // as fromEditingString would leave it after taking this very completion.
  EXPECT_EQ(ParticipantTokens::completions(*results, {{"Bo ", "bo@example.org"}}).join("|"), "Ann Lee <ann@example.org>");

  auto person = [](const char *email, std::optional<std::string> first, std::optional<std::string> last,
                   std::optional<bool> room, const char *reply = "attending") {
    ConferenceParticipant p;
    p.email = email;
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    p.isMeetingRoom = room;
    p.reply = reply;
    return p;
  };
  // Only a participant marked true as a meeting room goes to the rooms; false and an absent mark
  // both make a person.
  ParticipantTokens::Loaded loaded = ParticipantTokens::load({
      person("ann@example.org", "Ann", "Lee", std::nullopt),
      person("cy@example.org", "Cy", std::nullopt, false, "maybe"),
      person("dee@example.org", std::nullopt, std::nullopt, std::nullopt),
      person("room1@example.org", std::nullopt, "Room One", true),
      person("room2@example.org", std::nullopt, "Room Two", true),
      person("room1@example.org", std::nullopt, std::nullopt, true),  // no name: taken away
      person("hall@example.org", std::nullopt, "Hall", false),
  });
  std::string people;
  for (const ParticipantToken &t : loaded.people) people += t.name.toStdString() + "=" + t.email.toStdString() + ";";
  // First and last name are joined by a space even when one is absent, hence "Cy " and " Hall";
  // with neither, the address serves as the name.
  EXPECT_EQ(people, "Ann Lee=ann@example.org;Cy =cy@example.org;dee@example.org=dee@example.org; Hall=hall@example.org;");
  // The later nameless entry for room1 took out the named one before it, so the order of
  // participants matters.
  EXPECT_EQ(loaded.rooms.emails().join(","), "room2@example.org");
  EXPECT_EQ(loaded.rooms.name("room2@example.org").value_or(""), "Room Two");

  loaded.rooms.set("room3@example.org", "Room Three");
  // People come first, then rooms. Replies are reset, so Ann's "attending" and Cy's "maybe" both
  // go out as "none", and names aren't sent.
  std::vector<ConferenceParticipant> saved = ParticipantTokens::saved(loaded.people, loaded.rooms);
  std::string out;
  // isMeetingRoom is read without a check, so saved() has to set it for people as well as rooms.
  for (const ConferenceParticipant &p : saved)
    out += p.email + ":" + p.reply + ":" + (*p.isMeetingRoom ? "room" : "person") + (p.firstName || p.lastName ? ":named" : "") + ";";
  EXPECT_EQ(out,
            "ann@example.org:none:person;cy@example.org:none:person;dee@example.org:none:person;"
            "hall@example.org:none:person;room2@example.org:none:room;room3@example.org:none:room;");
  // Removing an address that isn't in the list changes nothing.
  loaded.rooms.remove("room9@example.org");
  loaded.rooms.remove("room2@example.org");
  EXPECT_EQ(loaded.rooms.emails().join(","), "room3@example.org");
}
