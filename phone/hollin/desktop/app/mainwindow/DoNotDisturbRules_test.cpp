// The do-not-disturb rules: whole seconds, the future only, at most 30
// days ahead, the past snapped to a minute from now, and a minute the local
// clock skips left as proposed.
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbRules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "phone/hollin/desktop/app/mainwindow/ViewController.h"

namespace {

using namespace DoNotDisturbRules;

// Runs each test with Berlin as the local zone, so that the daylight-saving gap falls on a known
// date. TZ belongs to the whole process, so the former value is put back afterwards for the tests
// that follow.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // An empty optional means TZ was not set at all, which TearDown() restores with unsetenv() and
    // not with an empty value.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // The C library takes up the changed TZ here; setting the variable alone is not enough for
    // every time function.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
  }
  std::optional<std::string> saved_;
};

TEST_F(BerlinTime, DurationsEndInWholeSecondsFromNow) {
  // The 700 ms are there to be dropped: 30 minutes on is 10:45:20.700, and the row expects
  // 10:45:20.
  const QDateTime now = local(2027, 6, 1, 10, 15, 20, 700);
  struct Row {
    int64_t seconds;
    QDateTime end;
  } rows[] = {
      {30 * 60, local(2027, 6, 1, 10, 45, 20)},
      {3600, local(2027, 6, 1, 11, 15, 20)},
      {8 * 3600, local(2027, 6, 1, 18, 15, 20)},
  };
  for (const Row &row : rows) {
    std::optional<uint64_t> end = endAfter(row.seconds, now);
    ASSERT_TRUE(end) << row.seconds;
    EXPECT_EQ(*end, static_cast<uint64_t>(row.end.toSecsSinceEpoch())) << row.seconds;
  }
}

TEST_F(BerlinTime, TheUntilSheetKeepsTheFutureSnapsThePastAndLeavesASkippedMinute) {
  // The 30 seconds matter: 22:10 today means 22:10:00, already past, so "this very minute" snaps
  // to 22:11:30 like the older proposals. The snapped time keeps its seconds.
  const QDateTime now = local(2027, 3, 27, 22, 10, 30);
  struct Row {
    const char *what;
    Proposal proposal;
    Proposal kept;
  } rows[] = {
      {"later today", {QDate(2027, 3, 27), QTime(23, 0)}, {QDate(2027, 3, 27), QTime(23, 0)}},
      {"earlier today", {QDate(2027, 3, 27), QTime(9, 0)}, {QDate(2027, 3, 27), QTime(22, 11, 30)}},
      {"this very minute", {QDate(2027, 3, 27), QTime(22, 10)}, {QDate(2027, 3, 27), QTime(22, 11, 30)}},
      {"yesterday", {QDate(2027, 3, 26), QTime(23, 0)}, {QDate(2027, 3, 27), QTime(22, 11, 30)}},
      // 02:30 does not exist in Berlin on the last Sunday of March.
      {"inside the gap", {QDate(2027, 3, 28), QTime(2, 30)}, {QDate(2027, 3, 28), QTime(2, 30)}},
  };
  for (const Row &row : rows) {
    Proposal got = validate(row.proposal, now);
    EXPECT_EQ(got.day, row.kept.day) << row.what;
    EXPECT_EQ(got.time, row.kept.time) << row.what;
  }
  // This is why the gap row above stays as proposed: with no instant to compare, validate()
  // returns its input. 03:00, the first minute after the gap, is accepted again.
  EXPECT_FALSE(combine(QDate(2027, 3, 28), QTime(2, 30)));
  EXPECT_EQ(combine(QDate(2027, 3, 28), QTime(3, 0))->toSecsSinceEpoch(), local(2027, 3, 28, 3, 0, 0).toSecsSinceEpoch());
  EXPECT_EQ(combine(QDate(2027, 3, 27), QTime(22, 11, 45))->time(), QTime(22, 11)) << "seconds are dropped";
}

TEST_F(BerlinTime, AnEndIsSentOnlyInTheFutureAndAtMostThirtyDaysAhead) {
  const QDateTime now = local(2027, 6, 1, 10, 0, 0, 500);
  // Both edges are tried: an end equal to now is refused, while one exactly 30 days ahead still
  // passes.
  EXPECT_FALSE(endSeconds(now, now));
  EXPECT_FALSE(endSeconds(now.addSecs(-60), now));
  EXPECT_TRUE(endSeconds(now.addDays(30), now));
  EXPECT_FALSE(endSeconds(now.addDays(31), now));
  EXPECT_EQ(*endSeconds(local(2027, 6, 1, 10, 1, 0), now), uint64_t(local(2027, 6, 1, 10, 1, 0).toSecsSinceEpoch()));
}

// Stored numbers 0 to 4 map to a tab and back. 5 and 7 stand for values outside that range, which
// read as no tab and "unknown".
TEST(LastOpenTab, StoredValuesAndTheirTexts) {
  using Tab = ViewController::Tab;
  struct Row {
    uint32_t value;
    Tab tab;
    const char *text;
  } rows[] = {{0, Tab::favourites, "favourites"}, {1, Tab::chats, "chats"},     {2, Tab::meetings, "meetings"},
              {3, Tab::calls, "calls"},           {4, Tab::account, "account"}, {5, Tab::none, "unknown"},
              {7, Tab::none, "unknown"}};
  for (const Row &row : rows) {
    EXPECT_EQ(ViewController::tabOfStored(row.value), row.tab) << row.value;
    EXPECT_STREQ(ViewController::storedText(row.value), row.text) << row.value;
    // The way back is checked for real tabs only, since Tab::none is stored as 2 and not as the 5
    // or 7 it was read from.
    if (row.tab != Tab::none) {
      EXPECT_EQ(ViewController::storedValue(row.tab), row.value);
    }
  }
  EXPECT_EQ(ViewController::storedValue(Tab::none), 2u) << "no tab keeps meetings";
}

}  // namespace
