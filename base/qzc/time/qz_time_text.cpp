// Compact and worded texts of instants and durations, printed through the
// named printf conversions.
#include <cstdio>
#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "base/qzc/time/qz_time.h"

namespace {

// Length of each unit in ticks, unsigned to match the magnitudes they divide.
struct units {
  uint64_t us, ms, s, min, hour, day, week, year;
};

// Worked out on each call because the clock rate can change at run time. A year is a flat 365
// days, so 730 days count as exactly two years.
units current_units() {
  units u;
  u.us = static_cast<uint64_t>(time_internal_clock_mhz);
  u.ms = u.us * 1000;
  u.s = u.ms * 1000;
  u.min = u.s * 60;
  u.hour = u.min * 60;
  u.day = u.hour * 24;
  u.week = u.day * 7;
  u.year = u.day * 365;
  return u;
}

// Unsigned so that the most negative duration has a magnitude too.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

typedef long long ll;

// Tests the largest unit first, so each branch can rely on the magnitude being below the limit
// above it. Under a minute the number of decimals shrinks as the whole part grows, keeping at most
// three digits. Everything is cut, not rounded: 12345678 ticks at rate 1000 give 12 whole ms and
// 345 us over, and 345 / 100 = 3 makes 12.3ms.
void write_compact_magnitude(char *out, size_t size, uint64_t m) {
  units u = current_units();
  // Goes through the rate since a tick need not be a nanosecond: at rate 2000, 3000 ticks leave
  // 1000 over, which is 500 ns.
  uint64_t ns_in_us = m % u.us * 1000 / u.us;
  if (m >= u.day) {
    std::snprintf(out, size, "%lldd %02lld:%02lld", ll(m / u.day), ll(m % u.day / u.hour),
                  ll(m % u.hour / u.min));
  } else if (m >= u.hour) {
    std::snprintf(out, size, "%lld:%02lld:%02lld", ll(m / u.hour), ll(m % u.hour / u.min),
                  ll(m % u.min / u.s));
  } else if (m >= u.min) {
    std::snprintf(out, size, "%lld:%02lld.%01lld", ll(m / u.min), ll(m % u.min / u.s),
                  ll(m % u.s / u.ms / 100));
  } else if (m >= 10 * u.s) {
    std::snprintf(out, size, "%lld.%01llds", ll(m / u.s), ll(m % u.s / u.ms / 100));
  } else if (m >= u.s) {
    std::snprintf(out, size, "%lld.%02llds", ll(m / u.s), ll(m % u.s / u.ms / 10));
  } else if (m >= 100 * u.ms) {
    std::snprintf(out, size, "%lldms", ll(m / u.ms));
  } else if (m >= 10 * u.ms) {
    std::snprintf(out, size, "%lld.%01lldms", ll(m / u.ms), ll(m % u.ms / u.us / 100));
  } else if (m >= u.ms) {
    std::snprintf(out, size, "%lld.%02lldms", ll(m / u.ms), ll(m % u.ms / u.us / 10));
  } else if (m >= 100 * u.us) {
    std::snprintf(out, size, "%lldus", ll(m / u.us));
  } else if (m >= 10 * u.us) {
    std::snprintf(out, size, "%lld.%01lldus", ll(m / u.us), ll(ns_in_us / 100));
  } else if (m >= u.us) {
    std::snprintf(out, size, "%lld.%02lldus", ll(m / u.us), ll(ns_in_us / 10));
  } else {
    std::snprintf(out, size, "%lldns", ll(m * 1000 / u.us));
  }
}

void write_compact(char *out, size_t size, int64_t d) {
  if (size == 0) return;
  if (d < 0) {
    // With one byte there is room only for the terminator. Writing the sign there would leave
    // snprintf a size of 0, and the text would have no end.
    if (size < 2) {
      out[0] = 0;
      return;
    }
    out[0] = '-';
    out++;
    size--;
  }
  write_compact_magnitude(out, size, magnitude(d));
}

const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// "<n> <word>[s]", with " and <rest> <rest_word>[s]" when rest is not 0.
void write_units(char *out, size_t size, const char *sign, uint64_t n, const char *word, uint64_t rest,
                 const char *rest_word) {
  if (rest == 0)
    std::snprintf(out, size, "%s%lld %s%s", sign, ll(n), word, plural(n));
  else
    std::snprintf(out, size, "%s%lld %s%s and %lld %s%s", sign, ll(n), word, plural(n), ll(rest),
                  rest_word, plural(rest));
}

// Names at most two units, the second being the next smaller one, and drops whatever is left below
// that. The sign text comes from the caller, so a caller that expresses direction in words can
// pass an empty one.
void write_worded_magnitude(char *out, size_t size, const char *sign, uint64_t m) {
  units u = current_units();
  if (m >= u.year) {
    uint64_t years = m / u.year;
    // Weeks are the rest after whole years: 400 days leave 35, so 5 weeks. From ten years on the
    // weeks are dropped.
    write_units(out, size, sign, years, "year", years >= 10 ? 0 : m % u.year / u.day / 7, "week");
  } else if (m >= u.week) {
    write_units(out, size, sign, m / u.week, "week", m % u.week / u.day, "day");
  } else if (m >= u.day) {
    write_units(out, size, sign, m / u.day, "day", m % u.day / u.hour, "hour");
  } else if (m >= u.hour) {
    write_units(out, size, sign, m / u.hour, "hour", m % u.hour / u.min, "minute");
  } else if (m >= u.min) {
    write_units(out, size, sign, m / u.min, "minute", m % u.min / u.s, "second");
  } else if (m >= u.s) {
    uint64_t s = m / u.s, ms = m % u.s / u.ms;
    // Drops a fraction too small to show: 1009 ms reads 1 second, and 12050 ms reads 12 seconds.
    if (ms < 10 || (s >= 10 && ms < 100))
      std::snprintf(out, size, "%s%lld second%s", sign, ll(s), plural(s));
    else if (s >= 10 || ms % 100 < 10)
      std::snprintf(out, size, "%s%lld.%01lld seconds", sign, ll(s), ll(ms / 100));
    else
      std::snprintf(out, size, "%s%lld.%02lld seconds", sign, ll(s), ll(ms / 10));
  } else {
    uint64_t ms = m / u.ms, us = m % u.ms / u.us, ns_in_us = m % u.us * 1000 / u.us;
    // From 10 ms the fraction is always dropped, so 15.5 ms reads 15ms; below that only a fraction
    // under 100 us is.
    if (ms >= 10 || (ms >= 1 && us < 100))
      std::snprintf(out, size, "%s%lldms", sign, ll(ms));
    else if (ms >= 1)
      std::snprintf(out, size, "%s%lld.%01lldms", sign, ll(ms), ll(us / 100));
    else if (us >= 10 || (us >= 1 && ns_in_us < 100))
      std::snprintf(out, size, "%s%lldus", sign, ll(us));
    else if (us >= 2)
      std::snprintf(out, size, "%s%lld.%01lldus", sign, ll(us), ll(ns_in_us / 100));
    else
      std::snprintf(out, size, "%s%lldns", sign, ll(m * 1000 / u.us));
  }
}

void write_worded(char *out, size_t size, int64_t d) {
  if (size == 0) return;
  // Without this case a zero duration would reach the smallest unit and read 0ns.
  if (d == 0)
    std::snprintf(out, size, "zero");
  else
    write_worded_magnitude(out, size, d < 0 ? "minus " : "", magnitude(d));
}

// Appends while room remains, so a cut text still ends in as much of the
// suffix as fits.
void append(char *out, size_t size, const char *suffix) {
  // An empty buffer holds no terminator for strlen to find.
  if (size == 0) return;
  size_t n = std::strlen(out);
  while (*suffix && n + 1 < size) out[n++] = *suffix++;
  out[n] = 0;
}

// Lets the compact and the worded form share the code for relative times.
typedef void (*writer)(char *, size_t, int64_t);

void write_relative(char *out, size_t size, qz_time t, writer write) {
  // Read once, so that the comparison and the difference use the same now.
  qz_time now = time_internal_clock();
  if (t == now) {
    std::snprintf(out, size, "now");
  } else if (t < now) {
    // The smaller instant is subtracted from the larger, so direction is told by the suffix and
    // not by a sign.
    write(out, size, now - t);
    append(out, size, " ago");
  } else {
    write(out, size, t - now);
    append(out, size, " hence");
  }
}

// Every conversion takes a pointer to the value; a null one prints "(null)"
// rather than crashing the caller.
bool value_of(const void *arg, char *out, size_t size, int64_t *value) {
  if (!arg) {
    std::snprintf(out, size, "(null)");
    return false;
  }
  // Copying the bytes puts no alignment demand on the caller's pointer.
  std::memcpy(value, arg, sizeof *value);
  return true;
}

// Defines one printf callback. The body can use out, size and the loaded value v, and runs only
// for a non-null argument.
#define TIME_CONVERSION(fn, body)                              \
  void fn(const void *arg, char *out, size_t size) {           \
    int64_t v;                                                 \
    if (!value_of(arg, out, size, &v)) return;                 \
    body;                                                      \
  }

// The whole-unit forms divide the signed value, which truncates toward zero: -1999 ticks at rate
// 1000 print as -1us.
TIME_CONVERSION(print_dur_us, std::snprintf(out, size, "%lldus", ll(v / time_internal_clock_mhz)))
TIME_CONVERSION(print_dur_ms,
                std::snprintf(out, size, "%lldms", ll(v / (1000 * time_internal_clock_mhz))))
TIME_CONVERSION(print_dur_secs,
                std::snprintf(out, size, "%llds", ll(v / (1000000 * time_internal_clock_mhz))))
TIME_CONVERSION(print_dur_mins, std::snprintf(out, size, "%lldmins",
                                              ll(v / (60000000 * time_internal_clock_mhz))))
TIME_CONVERSION(print_dur, write_compact(out, size, v))
TIME_CONVERSION(print_reltime, write_relative(out, size, v, write_compact))
TIME_CONVERSION(print_dur_pretty, write_worded(out, size, v))
TIME_CONVERSION(print_reltime_pretty, write_relative(out, size, v, write_worded))
TIME_CONVERSION(print_time_pretty, {
  if (v == 0) {
    std::snprintf(out, size, "at the beginning of time");
  } else if (v < 0) {
    // Skips write_worded, which would put "minus" in front: -3 hours must read "3 hours before the
    // beginning of time".
    write_worded_magnitude(out, size, "", magnitude(v));
    append(out, size, " before the beginning of time");
  } else {
    write_worded(out, size, v);
  }
})

}  // namespace

// Formats such as %p{qz_dur} depend on this registration. An instant under qz_time prints just
// like a duration, as the time since the clock's zero, so both names share one callback.
void qz_time_printf_add_conversion_specifiers() {
  static const struct {
    const char *name;
    qz_printf_conversion_callback callback;
  } conversions[] = {
      {"qz_dur_us", print_dur_us},         {"qz_dur_ms", print_dur_ms},
      {"qz_dur_secs", print_dur_secs},     {"qz_dur_mins", print_dur_mins},
      {"qz_dur", print_dur},               {"qz_time", print_dur},
      {"qz_reltime", print_reltime},       {"qz_dur_pretty", print_dur_pretty},
      {"qz_time_pretty", print_time_pretty}, {"qz_reltime_pretty", print_reltime_pretty},
  };
  for (const auto &c : conversions) qz_printf_add_conversion_specifier(c.name, c.callback);
}
