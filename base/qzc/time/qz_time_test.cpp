/*
 * Checks clock conversions and the printed forms of instants and durations against tables of exact
 * texts. The fixture swaps in a clock that returns a variable, so texts relative to now are
 * repeatable. Values are raw ticks, passed by address through the named printf conversions. One
 * test raises the clock rate to show that the results follow it, and the last runs on the real
 * clock.
 */
#include "base/qzc/time/qz_time.h"

#include <gtest/gtest.h>

#include <string>

#include "base/qzc/os/qz_printf.h"

namespace {

// Tick counts at the default rate of 1000 per microsecond, where one tick is one nanosecond.
constexpr int64_t US = 1000, MS = 1000 * US, S = 1000 * MS, MIN = 60 * S, HOUR = 60 * MIN,
                  DAY = 24 * HOUR;

qz_time fake_now;
qz_time fake_clock() { return fake_now; }

class QzTime : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = 0;
    time_init_with_time_clock(fake_clock);
  }
  // Rate and clock are process-wide, so both are put back; otherwise the test that sets 2000 ticks
  // per microsecond would change the results of those after it.
  void TearDown() override {
    time_internal_clock_mhz = 1000;
    time_init_with_time_clock(nullptr);
  }
};

std::string text(const char *format, int64_t value) {
  char buf[256];
  // The conversions read their value through a pointer, hence the address.
  qz_sprintf(buf, sizeof buf, format, &value);
  return buf;
}

struct text_case {
  int64_t value;
  const char *expected;
};

// Many cases sit next to a change of format. Digits are cut, not rounded: 1999 gives 1.99us and
// 999999 stays 999us instead of becoming 1.00ms. INT64_MIN covers the one value whose negation
// does not fit in int64_t.
TEST_F(QzTime, CompactDurations) {
  const text_case cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1500, "1.50us"},
      {1999, "1.99us"},
      {12345, "12.3us"},
      {100 * US, "100us"},
      {999999, "999us"},
      {1234567, "1.23ms"},
      {12345678, "12.3ms"},
      {123456789, "123ms"},
      {1500 * MS, "1.50s"},
      {12340 * MS, "12.3s"},
      {61250 * MS, "1:01.2"},
      {59 * MIN + 59 * S + 999 * MS, "59:59.9"},
      {3725 * S, "1:02:05"},
      {90000 * S, "1d 01:00"},
      {400 * DAY + 5 * HOUR + 7 * MIN, "400d 05:07"},
      {-2 * MS, "-2.00ms"},
      {-1, "-1ns"},
      {INT64_MIN, "-106751d 23:47"},
      {INT64_MAX, "106751d 23:47"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text("%p{qz_dur}", c.value), c.expected) << c.value;
    EXPECT_EQ(text("%p{qz_time}", c.value), c.expected) << c.value;
  }
}

// Small remainders vanish from the worded form: 1050 ns reads 1us, and 371 days read 1 year
// because the 6 days left over make no whole week. Below 2us a larger remainder switches to
// nanoseconds, so 1500 stays 1500ns.
TEST_F(QzTime, WordedDurations) {
  const text_case cases[] = {
      {0, "zero"},
      {1, "1ns"},
      {1500, "1500ns"},
      {1050, "1us"},
      {2500, "2.5us"},
      {2050, "2us"},
      {1 * US + 50, "1us"},
      {25 * US, "25us"},
      {999 * US, "999us"},
      {1 * MS + 50 * US, "1ms"},
      {1 * MS + 500 * US, "1.5ms"},
      {15 * MS + 500 * US, "15ms"},
      {1 * S, "1 second"},
      {1 * S + 9 * MS, "1 second"},
      {2500 * MS, "2.5 seconds"},
      {1250 * MS, "1.25 seconds"},
      {1205 * MS, "1.2 seconds"},
      {12050 * MS, "12 seconds"},
      {12150 * MS, "12.1 seconds"},
      {60 * S, "1 minute"},
      {90 * S, "1 minute and 30 seconds"},
      {61 * S, "1 minute and 1 second"},
      {2 * HOUR + 59 * S, "2 hours"},
      {1 * HOUR + 1 * MIN, "1 hour and 1 minute"},
      {1 * DAY + 59 * MIN, "1 day"},
      {2 * DAY + 3 * HOUR, "2 days and 3 hours"},
      {7 * DAY, "1 week"},
      {8 * DAY, "1 week and 1 day"},
      {20 * DAY, "2 weeks and 6 days"},
      {365 * DAY + 6 * DAY, "1 year"},
      {400 * DAY, "1 year and 5 weeks"},
      {730 * DAY + 7 * DAY, "2 years and 1 week"},
      {3660 * DAY, "10 years"},
      {-3 * HOUR, "minus 3 hours"},
      {-1 * S, "minus 1 second"},
      {INT64_MIN, "minus 292 years"},
  };
  for (const auto &c : cases) EXPECT_EQ(text("%p{qz_dur_pretty}", c.value), c.expected) << c.value;
}

// Whole units truncate toward zero on both sides, so -1500 ms prints as -1s, not -2s.
TEST_F(QzTime, WholeUnits) {
  struct {
    const char *format;
    int64_t value;
    const char *expected;
  } cases[] = {
      {"%p{qz_dur_us}", 1999, "1us"},        {"%p{qz_dur_us}", -1999, "-1us"},
      {"%p{qz_dur_ms}", 2999999, "2ms"},     {"%p{qz_dur_secs}", 59 * S + 999, "59s"},
      {"%p{qz_dur_secs}", -1500 * MS, "-1s"}, {"%p{qz_dur_mins}", 119 * S, "1mins"},
      {"%p{qz_dur_mins}", 0, "0mins"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(c.format, c.value), c.expected) << c.format << c.value;
}

TEST_F(QzTime, RelativeToNow) {
  // With now fixed at 100 s, the instant 10 s lies 90 s back and reads as 1 minute and 30 seconds
  // ago.
  fake_now = 100 * S;
  struct {
    const char *format;
    int64_t value;
    const char *expected;
  } cases[] = {
      {"%p{qz_reltime}", 98 * S, "2.00s ago"},
      {"%p{qz_reltime}", 100 * S, "now"},
      {"%p{qz_reltime}", 100 * S + 1500, "1.50us hence"},
      {"%p{qz_reltime_pretty}", 10 * S, "1 minute and 30 seconds ago"},
      {"%p{qz_reltime_pretty}", 100 * S, "now"},
      {"%p{qz_reltime_pretty}", 100 * S + 8 * DAY, "1 week and 1 day hence"},
      {"%p{qz_time_pretty}", 0, "at the beginning of time"},
      {"%p{qz_time_pretty}", -3 * HOUR, "3 hours before the beginning of time"},
      {"%p{qz_time_pretty}", 2500 * MS, "2.5 seconds"},
      {"[%-14p{qz_reltime}]", 99 * S, "[1.00s ago     ]"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(c.format, c.value), c.expected) << c.format << c.value;
  // Width and precision apply to the finished text: here six characters are kept, and in the last
  // table row the nine of "1.00s ago" are padded to 14.
  EXPECT_EQ(text("%.6p{qz_reltime}", 98 * S), "2.00s ");
}

TEST_F(QzTime, NullArgumentsPrintNull) {
  for (const char *format : {"%p{qz_dur}", "%p{qz_time_pretty}", "%p{qz_reltime}", "%p{qz_dur_ms}"}) {
    char buf[32];
    qz_sprintf(buf, sizeof buf, format, nullptr);
    EXPECT_STREQ(buf, "(null)") << format;
  }
}

TEST_F(QzTime, TimevalsFromTicks) {
  fake_now = 3 * S + 2 * US;
  timeval tv;
  time_get_timeval(&tv);
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 2);
  // The trailing 999 ns are less than a microsecond and are dropped.
  qz_dur_to_timeval(90 * S + 999 * US + 999, &tv);
  EXPECT_EQ(tv.tv_sec, 90);
  EXPECT_EQ(tv.tv_usec, 999);
  // Both fields carry the sign, so tv_usec can be negative.
  qz_time_to_timeval(-1500 * MS, &tv);
  EXPECT_EQ(tv.tv_sec, -1);
  EXPECT_EQ(tv.tv_usec, -500000);
}

// At 2000 ticks per microsecond every tick count means half as much time: 3000 ticks are 1.50us,
// and 1999 ticks are 999.5 ns, cut to 999ns.
TEST_F(QzTime, ConversionsFollowTheClockRate) {
  time_set_internal_clock_hz(2000000000);
  EXPECT_EQ(time_internal_clock_mhz, 2000);
  EXPECT_EQ(text("%p{qz_dur}", 3000), "1.50us");
  EXPECT_EQ(text("%p{qz_dur}", 1999), "999ns");
  EXPECT_EQ(text("%p{qz_dur_ms}", 4000000), "2ms");
  EXPECT_EQ(text("%p{qz_dur_pretty}", 2 * 2 * S), "2 seconds");
  EXPECT_EQ(qz_dur_from_ms(3), 6000000);
  timeval tv;
  qz_dur_to_timeval(2 * (3 * S + 2 * US), &tv);
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 2);
}

// Stays outside the fixture because it needs the real clock; with the fake one, time would not
// advance across the sleep.
TEST(QzTimeClock, MonotonicAndSleepsAtLeastTheDuration) {
  time_init_internal_clock();
  EXPECT_EQ(time_internal_clock_mhz, 1000);
  qz_time start = time_internal_clock();
  time_sleep(qz_dur_from_ms(2));
  qz_time end = time_internal_clock();
  EXPECT_GE(end - start, 2 * MS);
  timeval utc;
  time_get_timeval_utc(&utc);
  EXPECT_GT(utc.tv_sec, 1600000000);
}

}  // namespace
