// The standard conversions are checked against glibc's snprintf; the
// checks, positional arguments, %n and %m against their fixed results.
#include "base/qzc/os/qz_printf.h"
#include "tests/support/qz_printf_test_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"

namespace {

// Same length and bytes as snprintf, also when cut by a small buffer.
template <typename... A>
void expect_same(const char *fmt, A... a) {
  char want[512], got[512];
  int wn = std::snprintf(want, sizeof want, fmt, a...);
  int gn = qz_sprintf(got, sizeof got, fmt, a...);
  // ASSERT returns only from this helper, not from the calling test, so a caller that loops must
  // check HasFatalFailure itself.
  ASSERT_EQ(gn, wn) << fmt;
  ASSERT_STREQ(got, want) << fmt;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4}}) {
    // Filling both buffers with x makes stray writes visible. The eight compared bytes reach past
    // the largest size, 4, and at size 0 both buffers must still be all x.
    std::memset(want, 'x', sizeof want);
    std::memset(got, 'x', sizeof got);
    wn = std::snprintf(want, size, fmt, a...);
    gn = qz_sprintf(got, size, fmt, a...);
    ASSERT_EQ(gn, wn) << fmt << " size " << size;
    ASSERT_EQ(std::memcmp(got, want, 8), 0) << fmt << " size " << size;
  }
}

TEST(QzPrintf, StandardConversionsMatchPlatform) {
  int x = 0;
  expect_same("plain text, no conversions");
  expect_same("");
  expect_same("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d|%8.3d", 42, -42, 42, 42, -42, 42, 42, 7, -7);
  expect_same("%d %d %u %x %X %o", INT_MIN, INT_MAX, UINT_MAX, 0xdeadbeefu, 0xabcu, 8u);
  // Zero gets no 0X prefix, but # still forces one octal digit where precision 0 alone would print
  // nothing.
  expect_same("%#x %#o %#X %#.0o", 255u, 8u, 0u, 0u);
  // The arguments arrive as int and are narrowed by the modifier: 70000 as a short is 70000 -
  // 65536 = 4464, 300 as a char is 44, and 0x12345 as an unsigned short prints 2345.
  expect_same("%hd %hu %hhd %hhu %hx", 70000, 70000, 300, 300, 0x12345);
  expect_same("%ld %lu %lld %llu %lx", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0x123456789abcdefL);
  expect_same("%jd %zu %zd %td %ju", intmax_t{-5}, size_t{SIZE_MAX}, ssize_t{-3}, ptrdiff_t{-9},
              uintmax_t{77});
  expect_same("%f %e %E %g %G", 3.14159, 12345.678, -0.000123, 1e-5, 1e20);
  // 2.5 lies exactly halfway, so %.0f rounds to the even neighbour and prints 2; %#g keeps the
  // trailing zeros, 1.00000.
  expect_same("%.0f %.10f %10.3f %-10.2e| %+g %#g", 2.5, 1.0 / 3, -2.0, 6.02e23, 0.0, 1.0);
  expect_same("%f %f %f %e %g", INFINITY, -INFINITY, NAN, DBL_MAX, DBL_MIN);
  expect_same("%f %g", -0.0, 1e300);
  expect_same("%Lf %Le %.20Lg", 1.5L, -3.25e100L, 1.0L / 3);
  expect_same("%c%c%c|%3c|%-3c|", 'a', 'b', 0x41, 'z', 'y');
  // The zero character ends the string comparison after the a, so the returned length of 4 and the
  // byte comparison at size 4 are what check the rest.
  expect_same("a%cb%c", 0, 0x1ff);
  expect_same("%s|%10s|%-10s|%.2s|%5.1s|", "abc", "right", "left", "cut", "xyz");
  // Read through a volatile: an optimising compiler that sees the null
  // refuses the call to snprintf, whose answer is the one to match.
  static const char *volatile null_text = nullptr;
  // glibc prints (null) for a null string, but nothing at all when the precision is below the six
  // characters of that word, as with %.3s.
  expect_same("%s %.3s %10s", null_text, null_text, null_text);
  expect_same("%p %p %20p %-20p|", &x, static_cast<void *>(nullptr), &x, &x);
  // A negative width taken from an argument means the - flag plus its absolute value, so -6 with
  // 42 prints 42 followed by four spaces.
  expect_same("%*d|%-*d|%*d|%.*d|%*.*f|", 6, 42, 6, 42, -6, 42, 4, 7, 9, 2, 3.14159);
  // A negative precision argument counts as no precision, so the second string prints whole.
  expect_same("%.*s|%.*s|", 2, "abcdef", -1, "abcdef");
  expect_same("%%|100%%");
  expect_same("%d%s%c%f%x%p", 1, "two", '3', 4.0, 5u, &x);
}

TEST(QzPrintf, PositionalArgumentsMatchPlatform) {
  expect_same("%2$s %1$s", "a", "b");
  expect_same("%1$d %1$d", 7);
  // Arguments have to be fetched in the order they were passed, int, double, pointer, although the
  // format names them in another order and uses the first twice.
  expect_same("%3$s %1$d %2$f %1$d", 5, 2.5, "three");
  // Width comes from argument 2 and the value from argument 1, giving 42 right-aligned and then
  // left-aligned in eight columns.
  expect_same("%1$*2$d|%1$-*2$d|", 42, 8);
  expect_same("%2$.*1$f", 3, 3.14159);
  expect_same("%3$*1$.*2$s|", 8, 2, "abcdef");
  expect_same("%2$lld %1$hhd %3$Lf", 300, LLONG_MAX, 0.5L);
}

// Random single conversions against snprintf: flags, widths, precisions and
// modifiers in every combination the formatter accepts.
TEST(QzPrintf, RandomFormatsMatchPlatform) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(12345);
  auto pick = [&](const char *set) { return set[rng() % std::strlen(set)]; };
  for (int round = 0; round < 20000; round++) {
    std::string fmt = rng() % 2 ? "<" : "";
    fmt += '%';
    std::string flags = " #+-0";
    // Taking a prefix of the shuffled set gives up to three different flags. A repeated flag would
    // draw a diagnostic from the formatter instead of output.
    std::shuffle(flags.begin(), flags.end(), rng);
    fmt += flags.substr(0, rng() % 4);
    int width_kind = rng() % 3, precision_kind = rng() % 3;
    // Star arguments go below zero on purpose: widths run from -10 to 19 and precisions from -5 to
    // 19.
    int width = static_cast<int>(rng() % 30) - 10, precision = static_cast<int>(rng() % 25) - 5;
    // Literal widths start at 1, because a width of 0 would be read as the 0 flag and could repeat
    // one already chosen.
    if (width_kind == 1) fmt += std::to_string(1 + rng() % 25);
    if (width_kind == 2) fmt += '*';
    if (precision_kind == 1) fmt += "." + std::to_string(rng() % 20);
    if (precision_kind == 2) fmt += ".*";
    char conv = pick("diouxXeEfgGcsp");
    std::string mod;
    if (std::strchr("di", conv)) mod = std::vector<std::string>{"", "h", "hh", "l", "ll", "j", "z", "t"}[rng() % 8];
    // This list lacks t, which the formatter accepts for d and i but diagnoses for unsigned
    // conversions such as %tu.
    if (std::strchr("ouxX", conv)) mod = std::vector<std::string>{"", "h", "hh", "l", "ll", "j", "z"}[rng() % 7];
    if (std::strchr("eEfgG", conv)) mod = rng() % 3 ? "" : "L";
    fmt += mod + conv;
    if (rng() % 2) fmt += ">";
    long long iv = static_cast<long long>(rng()) << 32 | rng();
    // A shift by 0 to 63 bits spreads the values over all magnitudes; without it nearly every
    // number would be close to full length.
    iv >>= rng() % 64;
    if (rng() % 2) iv = -iv;
    double dv = std::ldexp(static_cast<double>(rng()) - 2147483648.0, static_cast<int>(rng() % 120) - 60);
    const char *sv = std::vector<const char *>{"", "a", "hello", "a longer string of text"}[rng() % 4];
    SCOPED_TRACE(fmt);
    // Star arguments must precede the value, width first and then precision, matching the order in
    // which the format consumes them.
    auto run = [&](auto v) {
      if (width_kind == 2 && precision_kind == 2) expect_same(fmt.c_str(), width, precision, v);
      else if (width_kind == 2) expect_same(fmt.c_str(), width, v);
      else if (precision_kind == 2) expect_same(fmt.c_str(), precision, v);
      else expect_same(fmt.c_str(), v);
    };
    // The listed modifiers all name 64-bit types on the platform this runs on, so one long long
    // serves them. With h, hh or no modifier the argument is passed as an int.
    bool wide_int = mod == "l" || mod == "ll" || mod == "j" || mod == "z" || mod == "t";
    if (std::strchr("diouxX", conv)) {
      if (wide_int) run(iv);
      else run(static_cast<int>(iv));
    } else if (std::strchr("eEfgG", conv)) {
      if (mod == "L") run(static_cast<long double>(dv));
      else run(dv);
    } else if (conv == 'c') {
      // Space plus 0 to 89 stays within printable ASCII, from space to y.
      run(static_cast<int>(' ' + rng() % 90));
    } else if (conv == 's') {
      run(sv);
    } else {
      run(static_cast<const void *>(&iv));
    }
    // Stops at the first mismatch; otherwise one defect could be reported for thousands of rounds.
    if (HasFatalFailure()) return;
  }
}

TEST(QzPrintf, ReturnsFullLengthAndCutsLikeSnprintf) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // Ten characters are wanted, seven and the terminator fit, and the return value is still 10.
  EXPECT_EQ(qz_sprintf(buf, sizeof buf, "%s", "abcdefghij"), 10);
  EXPECT_STREQ(buf, "abcdefg");
  char untouched = 'x';
  // With size 0 not even a terminator may be written, so a single char is enough to catch a store.
  EXPECT_EQ(qz_sprintf(&untouched, 0, "%s", "abc"), 3);
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(qz_sprintf(buf, 1, "hello %d", 5), 7);
  EXPECT_STREQ(buf, "");
  // Literal text after a cut conversion stays cut.
  EXPECT_EQ(qz_sprintf(buf, 5, "%d tail", 123456), 11);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(qz_sprintf(buf, sizeof buf, "ab%dcd", 1), 5);
  EXPECT_STREQ(buf, "ab1cd");
}

TEST(QzPrintf, UnknownConversionLettersPrintLiterally) {
  // An unrecognised conversion loses its percent sign and the rest prints as text, so %5y becomes
  // 5y. %F, %a and the ' flag fall in this group although glibc supports them, hence the fixed
  // expected strings.
  struct {
    const char *format, *expected;
  } cases[] = {
      {"%%", "%"}, {"%5%", "5%"}, {"%5y", "5y"}, {"a%Fb", "aFb"}, {"%'d", "'d"}, {"%hy", "hy"}, {"%a", "a"},
  };
  for (const auto &c : cases) EXPECT_EQ(qz(c.format), c.expected) << c.format;
}

TEST(QzPrintf, LengthModifierSpellings) {
  EXPECT_EQ(qz("%qd %I64d %I32d %Iu", -1LL << 40, 1LL << 40, -5, size_t{9}),
            "-1099511627776 1099511627776 -5 9");
  EXPECT_EQ(qz("%I64x|%qu", 0xffffffffffLL, 18446744073709551615ULL), "ffffffffff|18446744073709551615");
}

TEST(QzPrintf, CountStoresCharactersSoFar) {
  int n = -1;
  short h = -1;
  signed char hh = -1;
  long l = -1;
  long long ll = -1;
  // %n prints nothing, so each bar between the conversions raises the next count by one: 3, 4, 5,
  // 6, 7. The targets start at -1, so a missed store shows.
  EXPECT_EQ(qz("abc%n|%hn|%hhn|%ln|%lln", &n, &h, &hh, &l, &ll), "abc||||");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(hh, 5);
  EXPECT_EQ(l, 6);
  EXPECT_EQ(ll, 7);
  // Characters that did not fit count too.
  char buf[4];
  // Only three characters fit in the buffer, yet n gets 8 and the call returns 9 with the
  // exclamation mark.
  EXPECT_EQ(qz_sprintf(buf, sizeof buf, "abcdefgh%n!", &n), 9);
  EXPECT_EQ(n, 8);
  // A null count target is skipped, not written through.
  EXPECT_EQ(qz("x%ny", static_cast<int *>(nullptr)), "xy");
}

TEST(QzPrintf, ErrnoTextUsesSavedErrno) {
  FILE *f = std::fopen("/nonexistent-dir/nonexistent-file", "r");
  ASSERT_EQ(f, nullptr);
  ASSERT_EQ(errno, ENOENT);
  char buf[300];
  // %m takes no argument, so the 7 goes to %d. The error number in brackets comes before the text,
  // and errno must survive the call.
  qz_sprintf(buf, sizeof buf, "open: %m (%d)", 7);
  EXPECT_EQ(std::string(buf), std::string("open: [2]") + std::strerror(ENOENT) + " (7)");
  EXPECT_EQ(errno, ENOENT);
  errno = EACCES;
  // Width and precision apply to the number and text as one string, so %.3m keeps just [13 and
  // loses the closing bracket.
  qz_sprintf(buf, sizeof buf, "%-20m|%.3m|", 0);
  char want[300];
  std::snprintf(want, sizeof want, "%-20s|%.3s|", ("[13]" + std::string(std::strerror(EACCES))).c_str(),
                "[13");
  EXPECT_STREQ(buf, want);
}

TEST(QzPrintf, MalformedFormatsGiveNumberedDiagnostics) {
  // Builds 129 plain %d conversions, one more than the limit of 128.
  std::string many(129 * 2, ' '), stars;
  for (int i = 0; i < 129; i++) many[2 * i] = '%', many[2 * i + 1] = 'd';
  // Each group uses three arguments, width, precision and value, so 43 groups need 129 and also
  // pass the limit.
  for (int i = 0; i < 43; i++) stars += "%*.*d";
  // Expected text is error, a number, the failed condition and a message; the numbers are part of
  // the output, so a change to the formatter must keep them. An oversized position saturates:
  // 99999999999 shows as 4294967295, not as its 32-bit remainder 1215752191. A gap in the
  // positions, as in %2$d, is refused because the type of the skipped argument is unknown.
  struct {
    std::string format, expected;
  } cases[] = {
      {"%d %d %1$d", "error:273:valid_numbering:vararg_number=1"},
      {"%1$d%%", "error:273:valid_numbering:vararg_number=0"},
      {"%1$d %d", "error:273:valid_numbering:vararg_number=0"},
      {"%128$d", "error:273:valid_numbering:vararg_number=128"},
      {"%0$d", "error:273:valid_numbering:vararg_number=0"},
      {"%99999999999$d", "error:273:valid_numbering:vararg_number=4294967295"},
      {"%1$*d", "error:319:valid_numbering:vararg_number=0"},
      {"%*2$d", "error:319:valid_numbering:vararg_number=2"},
      {"%1$.*d", "error:352:valid_numbering:vararg_number=0"},
      {"%--d", "error:291:strchr(arg->cs, c) == &arg->cs[arg->cs_len - 1]:duplicate printf flag -"},
      {"%0 0d", "error:291:strchr(arg->cs, c) == &arg->cs[arg->cs_len - 1]:duplicate printf flag 0"},
      {"%.-3d", "error:337:c != '-':a negative precision is silly"},
      {"%-+ #01234567890d", "error:278:(arg)->cs_len + 1 < MAX_CONVERSION_SPEC_LEN:"},
      {"%1234567.12345678d", "error:414:(arg)->cs_len + 1 < MAX_CONVERSION_SPEC_LEN:"},
      {"%1234567.123456ld", "error:421:(arg)->cs_len + 1 < MAX_CONVERSION_SPEC_LEN:"},
      {"%1234567.123456d", "error:431:(arg)->cs_len + 1 < MAX_CONVERSION_SPEC_LEN:"},
      {"%Ld", "error:517:valid_length:"},
      {"%lf", "error:517:valid_length:"},
      {"%hs", "error:517:valid_length:"},
      {"%llc", "error:517:valid_length:"},
      {"%lp", "error:517:valid_length:"},
      {"%jn", "error:517:valid_length:"},
      {"%tu", "error:517:valid_length:"},
      {"%Lu", "error:517:valid_length:"},
      {"%lm", "error:517:valid_length:"},
      {"%", "error:529:args[i].type != QZ_PRINTF_TYPE_INVALID:"},
      {"abc %5", "error:529:args[i].type != QZ_PRINTF_TYPE_INVALID:"},
      {"%*", "error:529:args[i].type != QZ_PRINTF_TYPE_INVALID:"},
      {"%1$%", "error:532:args[i].vararg_number == 0:"},
      {"%1$m", "error:538:args[i].vararg_number == 0:"},
      {"%2$d", "error:611:arg != NULL:fmt does not include vararg 1"},
      {"%1$d %3$d", "error:611:arg != NULL:fmt does not include vararg 2"},
      {"%1$d %1$s", "error:754:arg->type == args[i].type:"},
      {"%1$d %1$ld", "error:753:arg->len == args[i].len:"},
      {"%1$s %1$ls", "error:753:arg->len == args[i].len:"},
      {"%1$*1$d", "error:754:arg->type == args[i].type:"},
      {many, "error:311:arg_count < MAX_VARARG_COUNT:"},
      {stars, "error:344:arg_count < MAX_VARARG_COUNT:"},
  };
  for (const auto &c : cases) {
    char buf[128];
    // The same three ints are passed whatever the format asks for, so the diagnostic must come
    // before an argument is used: %1$s would otherwise treat 1 as a pointer.
    int n = qz_sprintf(buf, sizeof buf, c.format.c_str(), 1, 2, 3);
    EXPECT_EQ(buf, c.expected) << c.format;
    EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.format;
  }
  // The diagnostic is cut to the buffer like any output.
  char small[10];
  // The whole diagnostic has 23 characters; nine of them and the terminator fit.
  EXPECT_EQ(qz_sprintf(small, sizeof small, "%Ld", 1), 23);
  EXPECT_STREQ(small, "error:517");
}

TEST(QzPrintf, AtMostOneHundredTwentyEightConversions) {
  std::string fmt;
  for (int i = 0; i < 128; i++) fmt += "%c";
  char buf[256];
  auto call = [&](auto... a) { return qz_sprintf(buf, sizeof buf, fmt.c_str(), a...); };
  // 128 arguments through a helper that expands them.
  std::vector<int> args(128, 'a');
  // Expands the indexes 0 to 127 into 128 separate int arguments, the largest count that is
  // accepted.
  int n = [&]<size_t... I>(std::index_sequence<I...>) { return call(args[I]...); }(
      std::make_index_sequence<128>());
  EXPECT_EQ(n, 128);
  EXPECT_EQ(std::string(buf), std::string(128, 'a'));
}

TEST(QzPrintf, ThreadsFormatIndependently) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; i++) {
        char got[64], want[64];
        // Thread 3 at step 255 expects thread-30255-ff. The ranges of different threads do not
        // overlap, so text leaking from one to another cannot match by chance.
        qz_sprintf(got, sizeof got, "%2$s-%1$d-%3$x", t * 10000 + i, "thread", i);
        std::snprintf(want, sizeof want, "%s-%d-%x", "thread", t * 10000 + i, i);
        if (std::strcmp(got, want) != 0) failures[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
