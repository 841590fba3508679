// Named %p{...} conversions, the registry, nesting and wide text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "tests/support/qz_printf_test_helpers.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Formats arguments through qz and compares the resulting text, mostly from tables of format,
// argument and expected output. Where a name is not recognised, the expectation comes from the C
// library's own %p, because pointer text differs between platforms. The registry is shared by the
// whole process, so the test that fills it runs in a child process and the nesting test registers
// its names only once. Expected lengths of cut text follow from the 1024-byte buffer for callbacks
// and the 2048-byte buffer for wide text.
std::string platform(const char *fmt, const void *p) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, p);
  return buf;
}

// Width and precision act on the finished callback text, not on the number: "%.4p" keeps the first
// four characters of the text for code 1, and a width of 12 pads the ten characters of
// "[0]Success" by two.
TEST(QzPrintfNamed, ErrorCodes) {
  struct {
    int32_t code;
    const char *format, *expected;
  } cases[] = {
      {12, "%p{error}", "[12]Try again"},
      {19, "%p{error}", "[19]Timeout"},
      {-5, "%p{error}", "[-5]Invalid error code"},
      {27, "%p{error}", "[27]Invalid error code 27"},
      {0, "%-12p{error}|", "[0]Success  |"},
      {0, "%12p{error}|", "  [0]Success|"},
      {1, "%.4p{error}|", "[1]U|"},
  };
  // The callback reads four bytes through the pointer, so the address of the code is passed, not
  // its value.
  for (const auto &c : cases) EXPECT_EQ(qz(c.format, &c.code), c.expected) << c.format;
  EXPECT_EQ(qz("%p{error}", static_cast<void *>(nullptr)), "(null)");
}

// The user UID's own writer against the printf form it replaces, over
// numbers of every width and every byte value in each field.
TEST(QzPrintfNamed, UserUidTextMatchesThePrintfForm) {
  // The fixed seed gives the same bytes in every run, so a failing round number can be reproduced.
  std::mt19937 random(5);
  for (int round = 0; round < 2000; round++) {
    // Fifteen bytes make up the fields: four for the decimal number, then eight, two and one for
    // the hex parts.
    unsigned char b[15];
    for (unsigned char &x : b) x = static_cast<unsigned char>(random());
    // Rounds 0 to 31 give 0, 1, 3 and so on up to 0x7fffffff; rounds 32 to 63 give 0xffffffff
    // shifted down to 1. Purely random values would hardly ever have fewer than eight digits.
    if (round < 64) {
      // Small and large first fields: fewer and more digits than eight.
      uint32_t n = round < 32 ? (1u << round) - 1 : ~0u >> (round - 32);
      std::memcpy(b, &n, 4);
    }
    // Starts at the field's last byte, so the lowest address ends up least significant, whatever
    // the byte order of the machine.
    auto le = [&b](int at, int bytes) {
      unsigned long long v = 0;
      for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b[at + i];
      return v;
    };
    char want[64];
    std::snprintf(want, sizeof want, "%08u-%016llx%04x%02x", static_cast<unsigned>(le(0, 4)), le(4, 8),
                  static_cast<unsigned>(le(12, 2)), static_cast<unsigned>(le(14, 1)));
    char got[QZ_USER_UID_TEXT_SIZE];
    ASSERT_STREQ(qz_user_uid_text(b, got), want) << round;
    // The same bytes through the registered name also check the callback's intermediate buffer and
    // the copy out of it.
    EXPECT_EQ(qz("%p{qz_user_uid}", b), want);
  }
}

// The parser then leaves its position at the opening brace, so the brace and the name come out as
// ordinary text after the pointer, just as the platform prints them.
TEST(QzPrintfNamed, UnknownOrMalformedNamesPrintThePointer) {
  int x = 0;
  EXPECT_EQ(qz("%p{nosuch}", &x), platform("%p{nosuch}", &x));
  EXPECT_EQ(qz("%p{}", &x), platform("%p{}", &x));
  EXPECT_EQ(qz("%p{error", &x), platform("%p{error", &x));
  EXPECT_EQ(qz("%p{a_name_of_20_chars}", &x), platform("%p{a_name_of_20_chars}", &x));
  // Lookup is case-sensitive: "error" is registered, "Error" is not.
  EXPECT_EQ(qz("%p{Error}", &x), platform("%p{Error}", &x));
  // A '%' before the closing brace ends the name: what follows is a conversion.
  EXPECT_EQ(qz("%p{err%d}", &x, 5), platform("%p{err", &x) + "5}");
}

TEST(QzPrintfNamed, BuiltInConversions) {
  unsigned char v4[4];
  inet_pton(AF_INET, "192.0.2.17", v4);
  unsigned char v6[16];
  inet_pton(AF_INET6, "2001:db8::1", v6);
  unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
  // Packs the fields at the positions print_fw takes them from; a change to one layout needs the
  // same change here.
  auto fw = [](unsigned kind, unsigned flag, unsigned major, unsigned minor, unsigned patch,
               unsigned build) {
    return static_cast<uint32_t>(kind << 29 | flag << 28 | major << 23 | minor << 16 | patch << 8 | build);
  };
  uint32_t fw_beta = fw(2, 0, 1, 2, 3, 4), fw_release = fw(7, 0, 1, 2, 3, 9),
           fw_rc_flag = fw(3, 1, 31, 127, 255, 0), fw_odd = fw(5, 0, 4, 0, 1, 2),
           fw_dev = fw(0, 1, 0, 0, 0, 7), fw_release_flag = fw(7, 1, 10, 20, 30, 0);
  // The first value is four printable bytes, the second starts with a zero byte and so falls back
  // to decimal 258.
  uint32_t code_text = 0x61766331, code_number = 0x00000102;
  timeval tv{12, 34};
  // The first two bytes, 0x39 and 0x30, make 0x3039, which is 12345 and prints padded as 00012345.
  // The remaining fields are also stored lowest byte first, so their hex digits read backwards
  // from here.
  unsigned char uid[15] = {0x39, 0x30, 0, 0, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01,
                           0x34, 0x12, 0xfe};
  unsigned char data[3] = {0x00, 0x7f, 0xff};
  // Length zero with valid data prints nothing, while null data prints (null) even though its
  // length is 3.
  qz_printf_bytes bytes{data, sizeof data}, empty{data, 0}, no_data{nullptr, 3};
  struct {
    const char *format;
    const void *arg;
    const char *expected;
  } cases[] = {
      {"%p{ip}", v4, "192.0.2.17"},
      {"%p{ip6}", v6, "2001:db8::1"},
      {"%p{mac_address}", mac, "00:1A:2B:C3:D4:EF"},
      {"%p{fw}", &fw_beta, "1.2.3b4"},
      {"%p{fw}", &fw_release, "1.2.3"},
      {"%p{fw}", &fw_rc_flag, "31.127.255rc0U"},
      {"%p{fw}", &fw_odd, "4.0.1??2"},
      {"%p{fw}", &fw_dev, "0.0.0d7U"},
      {"%p{fw}", &fw_release_flag, "10.20.30U"},
      {"%p{four_char_code}", &code_text, "'avc1'"},
      {"%p{four_char_code}", &code_number, "258"},
      {"%p{timeval}", &tv, "12.000034"},
      {"%p{timeval}", nullptr, "(null)"},
      {"[%p{ignore}]", &tv, "[]"},
      {"%p{qz_user_uid}", uid, "00012345-0123456789abcdef1234fe"},
      {"%p{qz_user_uid}", nullptr, "(null user UID)"},
      {"%p{bytes}", &bytes, "00 7f ff"},
      {"[%p{bytes}]", &empty, "[]"},
      {"%p{bytes}", &no_data, "(null)"},
      {"%p{bytes}", nullptr, "(null)"},
  };
  for (const auto &c : cases) EXPECT_EQ(qz(c.format, c.arg), c.expected) << c.format;
}

TEST(QzPrintfNamed, SocketAddresses) {
  qz_sock_addr v4, v6, no_port;
  ASSERT_EQ(qz_sock_addr_parse_str(&v4, "192.0.2.1:5060"), ERROR_SUCCESS);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The port is stored in network byte order, as in a real sockaddr_in6; the test expects it back
  // as 443.
  in6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  qz_sock_addr_construct_v6(&v6, &in6);
  ASSERT_EQ(qz_sock_addr_parse_str_ext(&no_port, "198.51.100.7", QZ_SOCK_ADDR_PARSE_NO_PORT), ERROR_SUCCESS);
  // The expected IPv6 text is taken from the address writers themselves, so the test checks that
  // the conversion reaches the right writer and does not fix the notation.
  auto own = [](const qz_sock_addr *a, int (*write)(const qz_sock_addr *, char *, size_t)) {
    char buf[128];
    write(a, buf, sizeof buf);
    return std::string(buf);
  };
  // A family that is neither IPv4 nor IPv6, to reach the branch that prints the family number.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  struct {
    const char *format;
    const void *arg;
    std::string expected;
  } cases[] = {
      {"%p{qz_sock_addr}", &v4, "192.0.2.1:5060"},
      {"%p{qz_sock_addr}", &v6, own(&v6, qz_sock_addr_write)},
      {"%p{qz_sock_addr}", &no_port, "198.51.100.7"},
      {"%p{qz_sock_addr}", nullptr, "NULL"},
      {"%p{qz_sock_addr:ip}", &v4, "192.0.2.1"},
      {"%p{qz_sock_addr:ip}", &v6, own(&v6, qz_sock_addr_write_addr)},
      {"%p{qz_sock_addr:port}", &v4, "5060"},
      {"%p{qz_sock_addr:port}", &v6, "443"},
      {"%p{sockaddr}", qz_sock_addr_get_sockaddr(&v4), "192.0.2.1:5060"},
      {"%p{sockaddr}", qz_sock_addr_get_sockaddr(&v6), own(&v6, qz_sock_addr_write)},
      {"%p{sockaddr}", &un, "Unhandled sa_family 1"},
  };
  for (const auto &c : cases) EXPECT_EQ(qz(c.format, c.arg), c.expected) << c.format;
}

// In full, 400 bytes would need 1199 characters. The first 341 take 1022, the next would need
// three more than fit in 1024, so the dump is cut to 1023 characters with dots at the end.
TEST(QzPrintfNamed, LongByteDumpEndsInDots) {
  unsigned char data[400];
  for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<unsigned char>(i);
  qz_printf_bytes bytes{data, sizeof data};
  std::string out = qz("%p{bytes}", &bytes);
  ASSERT_EQ(out.size(), 1023u);
  EXPECT_EQ(out.substr(0, 12), "00 01 02 03 ");
  EXPECT_EQ(out.substr(out.size() - 3), "...");
}

TEST(QzPrintfNamed, ByteBufferDumps) {
  uint8_t memory[400];
  for (size_t i = 0; i < sizeof memory; i++) memory[i] = static_cast<uint8_t>(i);
  // Skipping moves the write position over memory that is already filled, so the first bytes count
  // as written without being copied.
  auto dump = [&](size_t written) {
    bytebuf bb;
    bytebuf_init(&bb, memory, sizeof memory, BYTEBUF_BIG_ENDIAN);
    bytebuf_skip(&bb, written);
    return qz("%p{bytebuf}", &bb);
  };
  // The lengths sit around the layout changes: one byte has no separator, 15 stay on one line
  // without a leading newline, and 17 and 33 leave a single byte on a new line.
  struct {
    size_t written;
    const char *expected;
  } cases[] = {
      {0, ""},
      {1, "00"},
      {2, "00 01"},
      {15, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e"},
      {17, "\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10"},
      {33, "\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
           "1d 1e 1f\n20"},
  };
  for (const auto &c : cases) EXPECT_EQ(dump(c.written), c.expected) << c.written;
  std::string full = dump(400);
  ASSERT_EQ(full.size(), 1023u);
  EXPECT_EQ(full.substr(0, 4), "\n00 ");
  // Byte 339, which is 0x53 after wrapping at 256, ends at character 1019. The dots then take the
  // last three places, over the separator and the start of byte 340.
  EXPECT_EQ(full.substr(full.size() - 6), " 53...");
  EXPECT_EQ(qz("%p{bytebuf}", static_cast<void *>(nullptr)), "(null)");
}

TEST(QzPrintfNamed, RegistryRejectsBadArguments) {
  auto cb = [](const void *, char *out, size_t size) { std::snprintf(out, size, "cb"); };
  EXPECT_EQ(qz_printf_add_conversion_specifier(nullptr, cb), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_printf_add_conversion_specifier("", cb), ERROR_INVALID_ARGUMENT);
  // Twenty characters is one too many: the parser looks up only names shorter than
  // MAX_CS_NAME_LEN, so a longer one could never be reached.
  EXPECT_EQ(qz_printf_add_conversion_specifier("twenty_chars_name_xx", cb), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qz_printf_add_conversion_specifier("test_null_cb", nullptr), ERROR_INVALID_ARGUMENT);
}

// In a child process: filling the registry must not disturb other tests.
TEST(QzPrintfNamedDeathTest, RegistryFillsUpAndFirstNameWins) {
  // In this style the child runs the test program afresh, so it starts with its own registry and
  // not with names left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child gathers its checks in one flag and reports them by exit code. Registering a name
  // again succeeds but the first callback stays in use, and repeated "filler" entries still use up
  // slots until memory is refused. Fewer than 64 fit because the built-in names already hold some.
  // The error conversion must still work when the registry is full.
  EXPECT_EXIT(
      {
        auto first = [](const void *, char *out, size_t size) { std::snprintf(out, size, "first"); };
        auto second = [](const void *, char *out, size_t size) { std::snprintf(out, size, "second"); };
        bool ok = qz_printf_add_conversion_specifier("nineteen_chars_name", first) == ERROR_SUCCESS &&
                  qz_printf_add_conversion_specifier("nineteen_chars_name", second) == ERROR_SUCCESS;
        ok = ok && qz("%p{nineteen_chars_name}", nullptr) == "first";
        int added = 0;
        error_code rc;
        while ((rc = qz_printf_add_conversion_specifier("filler", second)) == ERROR_SUCCESS) added++;
        ok = ok && rc == ERROR_OUT_OF_MEMORY && added > 0 && added < 64;
        ok = ok && qz("%p{nineteen_chars_name}", nullptr) == "first";
        int32_t code = 7;
        ok = ok && qz("%p{error}", &code) == "[7]Not found";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

void nest_inner(const void *, char *out, size_t size) { qz_sprintf(out, size, "inner %d", 2); }
// Formatting inside a callback is the second level; the named conversion in this format would need
// a third.
void nest_outer(const void *, char *out, size_t size) { qz_sprintf(out, size, "<%p{test_nest_in}>", nullptr); }
void nest_wide(const void *arg, char *out, size_t size) {
  qz_sprintf(out, size, "%ls", static_cast<const qz_wchar *>(arg));
}

TEST(QzPrintfNamed, CallbacksMayFormatOnceMore) {
  // A static initialiser runs once per process, so repeating the test does not use up more
  // registry slots.
  static bool registered = [] {
    return qz_printf_add_conversion_specifier("test_nest_in", nest_inner) == ERROR_SUCCESS &&
           qz_printf_add_conversion_specifier("test_nest_out", nest_outer) == ERROR_SUCCESS &&
           qz_printf_add_conversion_specifier("test_nest_wide", nest_wide) == ERROR_SUCCESS;
  }();
  ASSERT_TRUE(registered);
  EXPECT_EQ(qz("%p{test_nest_in}!", nullptr), "inner 2!");
  // The refused innermost call writes its error text as its output. The outer callback's brackets
  // still surround it, so a refusal does not stop the levels above.
  EXPECT_EQ(qz("%p{test_nest_out}", nullptr), "<error:237:recursion_depth < MAX_RECURSIVE_CALLS:>");
  // The nesting count recovers after a refused level.
  EXPECT_EQ(qz("%p{test_nest_in}", nullptr), "inner 2");
  // Each level has its own wide-text buffer.
  qz_wchar outer[1500], inner[1500];
  for (int i = 0; i < 1499; i++) outer[i] = 'o', inner[i] = 'i';
  outer[1499] = inner[1499] = 0;
  std::string out = qz("%ls|%p{test_nest_wide}", outer, inner);
  // The two texts total 2998 bytes and could not share one 2048-byte buffer. The inner one is cut
  // to 1023 by the callback's output buffer, not by the wide-text buffer.
  EXPECT_EQ(out, std::string(1499, 'o') + "|" + std::string(1023, 'i'));
}

TEST(QzPrintfNamed, WideArgumentsPrintAsUtf8) {
  // The characters after 'h' cover UTF-8 lengths of two, one, three and four bytes.
  const qz_wchar text[] = {'h', 0xE9, 'l', 0x20AC, 0x1F600, 0};
  EXPECT_EQ(qz("%ls|%lc|%lc", text, qz_wchar{0x20AC}, qz_wchar{'A'}), "h\xC3\xA9l\xE2\x82\xAC\xF0\x9F\x98\x80|\xE2\x82\xAC|A");
  EXPECT_EQ(qz("%ls", static_cast<const qz_wchar *>(nullptr)), "(null)");
  // Width and precision count UTF-8 bytes, not characters: the three characters from text + 2 take
  // eight bytes and get two spaces, and a precision of 2 cuts the two-byte second character in
  // half.
  EXPECT_EQ(qz("[%10ls][%-4lc][%.2ls]", text + 2, qz_wchar{'x'}, text), "[  l\xE2\x82\xAC\xF0\x9F\x98\x80][x   ][h\xC3]");
  // The 2048-byte buffer is shared by every wide argument of one call.
  qz_wchar big[1001];
  for (int i = 0; i < 1000; i++) big[i] = 'w';
  big[1000] = 0;
  std::string w(1000, 'w');
  // Two texts use 2000 of the 2048 bytes, so the third does not fit and is replaced as a whole,
  // not cut.
  EXPECT_EQ(qz("%ls %ls %ls", big, big, big), w + " " + w + " mbsbuffer_exceeded");
  // ...and starts empty at every call.
  EXPECT_EQ(qz("%ls %ls", big, big), w + " " + w);
}

TEST(QzPrintfNamed, WideOutput) {
  qz_wchar buf[16];
  const qz_wchar expected[] = {'a', 0xE9, '=', '4', '2', 0};
  // The result counts wide characters without the terminator: the two UTF-8 bytes C3 A9 become one
  // character, which makes five.
  EXPECT_EQ(qz_swprintf(buf, 16, "%s=%d", "a\xC3\xA9", 42), 5);
  EXPECT_EQ(std::memcmp(buf, expected, sizeof expected), 0);
  // Room for three means two characters and a terminator. The result is what was written, unlike
  // snprintf, which returns the full length.
  EXPECT_EQ(qz_swprintf(buf, 3, "%s=%d", "a\xC3\xA9", 42), 2);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 0xE9u);
  EXPECT_EQ(buf[2], 0u);
  // A marker, to show that a size of zero leaves the buffer untouched, without even a terminator.
  buf[0] = 'x';
  EXPECT_EQ(qz_swprintf(buf, 0, "abc"), 0);
  EXPECT_EQ(buf[0], 'x');
  // Text that is not UTF-8 gives nothing rather than garbage.
  EXPECT_EQ(qz_swprintf(buf, 16, "%s", "ok\xC3"), 0);
  EXPECT_EQ(buf[0], 0u);
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids although its bit pattern
  // looks well formed.
  EXPECT_EQ(qz_swprintf(buf, 16, "%s", "\xC0\x80"), 0);
}

}  // namespace
