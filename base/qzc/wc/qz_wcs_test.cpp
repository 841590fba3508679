/*
 * Checks the 32-bit string routines, the UTF converters beneath them and the UTF-8 validation and
 * repair. Some tests use fixed inputs with results worked out by hand, one compares the
 * single-pass writer with the two separate passes, and one places texts at the end of readable
 * memory. The last two have a Python script print random inputs with the expected answers, one
 * case per line, which the C++ side parses and compares. The scripts seed their generators with
 * constants, so a failure can be repeated.
 */
#include "base/qzc/wc/qz_wcs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/wc/convert_utf.h"
#include "tests/support/guarded_page.h"
#include "tests/support/python_oracle.h"

namespace {

// The terminator is part of the vector, so data() can be passed as a string and size() is the
// length plus one. The cast keeps bytes above 0x7F from being sign-extended.
std::vector<qz_wchar> W(const char *ascii) {
  std::vector<qz_wchar> w;
  for (; *ascii; ascii++) w.push_back((unsigned char)*ascii);
  w.push_back(0);
  return w;
}

// The steps share buf, and later ones rely on what earlier ones left in it.
TEST(WideStrings, CopyConcatSearch) {
  auto abc = W("abc"), empty = W(""), ab = W("ab"), abcd = W("abcd"), bc = W("bc");
  qz_wchar buf[8] = {0};
  EXPECT_EQ(qz_wcslen(abc.data()), 3u);
  EXPECT_EQ(qz_wcsnlen(abc.data(), 2), 2u);
  EXPECT_EQ(qz_wcsnlen(nullptr, 2), 0u);
  // The limit of 3 includes the terminator, so only "ab" is appended.
  qz_wcsncat(buf, abc.data(), 3);
  EXPECT_EQ(qz_wcscmp(buf, ab.data()), 0);
  buf[0] = 0;
  qz_wcsncat(buf, abc.data(), 4);
  EXPECT_EQ(qz_wcscmp(buf, abc.data()), 0);
  // buf holds "abc" at this point, so appending "ab" puts the new terminator at index 3 + 2 = 5.
  qz_wchar *end = qz_wcscat(buf, ab.data());
  EXPECT_EQ(end, buf + 5);
  EXPECT_EQ(*end, 0u);
  qz_wcscpy(buf, abcd.data());
  // The 9s are markers: one that survives shows that the copy stopped after three characters.
  qz_wchar out[4] = {9, 9, 9, 9};
  qz_wcsncpy(out, abc.data(), 3);
  EXPECT_EQ(out[3], 9u);  // terminator only when it fits

  EXPECT_LT(qz_wcscmp(abc.data(), abcd.data()), 0);
  EXPECT_EQ(qz_wcscmp(abc.data(), abcd.data()), -1);  // length difference
  // The first differing character decides before length does: 'a' < 'b' gives -1 although the left
  // string is the longer one.
  EXPECT_EQ(qz_wcscmp(abc.data(), bc.data()), -1);
  EXPECT_EQ(qz_wcscmp(bc.data(), abc.data()), 1);
  EXPECT_EQ(qz_wcscmp(nullptr, empty.data()), 0);
  EXPECT_EQ(qz_wcsncmp(abc.data(), abcd.data(), 3), 0);
  qz_wchar high[] = {0x80000000u, 0};
  EXPECT_EQ(qz_wcscmp(high, abc.data()), -1);  // compared as signed

  EXPECT_EQ(qz_wcschr(abcd.data(), 'c'), abcd.data() + 2);
  EXPECT_EQ(qz_wcschr(abcd.data(), 0), nullptr);
  // Searching backwards for 0 finds the terminator at index 4, while the forward search above
  // refuses it.
  EXPECT_EQ(qz_wcsrchr(abcd.data(), 0), abcd.data() + 4);
  auto abab = W("abab");
  EXPECT_EQ(qz_wcsrchr(abab.data(), 'a'), abab.data() + 2);
  EXPECT_EQ(qz_wcspbrk(abcd.data(), bc.data()), abcd.data() + 1);
  EXPECT_EQ(qz_wcsstr(abcd.data(), bc.data()), abcd.data() + 1);
  EXPECT_EQ(qz_wcsstr(abcd.data(), empty.data()), abcd.data());
  // An empty pattern is found only in a text that has at least one character.
  EXPECT_EQ(qz_wcsstr(empty.data(), empty.data()), nullptr);
  EXPECT_EQ(qz_wcsstr(bc.data(), abc.data()), nullptr);
  qz_wchar *dup = qz_wcsdup(abcd.data());
  EXPECT_EQ(qz_wcscmp(dup, abcd.data()), 0);
  free(dup);

  auto addr = W("192.0.2.7");
  in_addr a;
  EXPECT_EQ(qz_wchar_inet_pton(AF_INET, addr.data(), &a), 1);
  qz_wchar printed[32];
  ASSERT_NE(qz_wchar_inet_ntop(AF_INET, &a, printed, 32), nullptr);
  EXPECT_EQ(qz_wcscmp(printed, addr.data()), 0);
  // The address takes nine characters and a terminator, so four units are too few and the call
  // must fail rather than return a cut text.
  EXPECT_EQ(qz_wchar_inet_ntop(AF_INET, &a, printed, 4), nullptr);
}

// The cases sit on both sides of each boundary, such as 0xFDCF and 0xFDD0, so an off-by-one in a
// range check shows up.
TEST(WideStrings, Validity) {
  struct {
    qz_wchar c;
    bool valid;
  } cases[] = {{0, true},       {0xD7FF, true},   {0xD800, false},   {0xDFFF, false},
               {0xFDCF, true},  {0xFDD0, false},  {0xFDEF, false},   {0xFDF0, true},
               {0xFFFE, false}, {0x1FFFE, false}, {0x10FFFF, false}, {0x10FFFD, true},
               {0x110000, false}};
  for (auto c : cases) EXPECT_EQ(qz_wcharisvalid(c.c), c.valid) << std::hex << c.c;
}

TEST(WideStrings, ConversionResults) {
  // U+00E9 takes two bytes and U+20AC three, which gives the 5 expected from both the counting and
  // the writing call.
  const qz_wchar euro[] = {0xE9, 0x20AC, 0};
  EXPECT_EQ(qz_wcstombs(nullptr, euro, 0), 5);
  char mb[8];
  EXPECT_EQ(qz_wcstombs(mb, euro, sizeof mb), 5);
  EXPECT_STREQ(mb, "\xC3\xA9\xE2\x82\xAC");
  // After the two bytes of U+00E9 only two are left, and U+20AC needs three.
  EXPECT_EQ(qz_wcstombs(mb, euro, 4), -1);
  const qz_wchar surrogate[] = {0xD800, 0};
  // The lenient conversion encodes a lone surrogate as three bytes and does not report an error.
  EXPECT_EQ(qz_wcstombs(mb, surrogate, sizeof mb), 3);
  const qz_wchar huge[] = {0x110000, 'a', 0};
  // A value above U+10FFFF makes the result -1, yet conversion goes on: U+FFFD and the following
  // 'a' are written and terminated.
  EXPECT_EQ(qz_wcstombs(mb, huge, sizeof mb), -1);
  EXPECT_EQ(std::string(mb), "\xEF\xBF\xBD" "a");

  qz_wchar w[8];
  // A full buffer returns n, and no terminator is written.
  EXPECT_EQ(qz_mbstowcs(w, "abcd", 2), 2);
  EXPECT_EQ(qz_mbstowcs(w, "ab\xC3\xA9", 8), 3);
  EXPECT_EQ(w[3], 0u);
  EXPECT_EQ(qz_mbstowcs(nullptr, "ab\xC3\xA9", 0), 3);
  // The three bytes encode the surrogate 0xD800. They become a single U+FFFD and the call still
  // succeeds, unlike the malformed inputs below.
  EXPECT_EQ(qz_mbstowcs(w, "a\xED\xA0\x80", 8), 2);
  EXPECT_EQ(w[1], 0xFFFDu);
  // In order: an overlong '/', a sequence cut short, a byte that never occurs in UTF-8, a value
  // above U+10FFFF and an overlong '.'.
  for (const char *bad : {"a\xC0\xAF", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80", "\xE0\x80\xAE"})
    EXPECT_EQ(qz_mbstowcs(w, bad, 8), -1) << bad;

  uint16_t u16[8];
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00, so with the 'a' there are three units.
  EXPECT_EQ(qz_mbstowcs16(u16, "a\xF0\x9F\x98\x80", 8), 3);
  EXPECT_EQ(u16[1], 0xD83D);
  EXPECT_EQ(u16[2], 0xDE00);
  EXPECT_EQ(qz_mbstowcs16(u16, "abc", 2), 2);
  // The call before filled only two units and wrote no terminator. The source still ends because
  // the first conversion left a 0 at u16[3].
  EXPECT_EQ(qz_wcs16tombs(mb, u16, 1), 1);
  const uint16_t trailing_high[] = {'a', 0xD83D, 0};
  // A high surrogate at the very end is an error, while the lone low surrogate below is encoded in
  // three bytes, making 4 with the 'a'.
  EXPECT_EQ(qz_wcs16tombs(mb, trailing_high, sizeof mb), -1);
  const uint16_t lone_low[] = {0xDE00, 'a', 0};
  EXPECT_EQ(qz_wcs16tombs(mb, lone_low, sizeof mb), 4);
}

TEST(WideStrings, CountingConverters) {
  // Three characters of one, two and four bytes, seven in all.
  const qz_UTF8 text[] = "a\xC3\xA9\xF0\x9F\x98\x80";
  const qz_UTF8 *s = text;
  qz_UTF32 *t = nullptr;
  EXPECT_EQ(qz_ConvertUTF8toUTF32(&s, text + 7, &t, nullptr, qz_strictConversion), qz_conversionOK);
  // In counting mode t has advanced by 3 * 4 = 12 as an integer, so dividing by the unit size
  // gives the characters.
  EXPECT_EQ((uintptr_t)t / 4, 3u);
  EXPECT_TRUE(qz_isLegalUTF8Sequence(text + 1, text + 3));
  EXPECT_FALSE(qz_isLegalUTF8Sequence(text + 1, text + 2));
  const qz_UTF8 bad[] = "\xED\xA0\x80";
  s = bad;
  qz_UTF32 out[2];
  t = out;
  EXPECT_EQ(qz_ConvertUTF8toUTF32(&s, bad + 3, &t, out + 2, qz_strictConversion), qz_sourceIllegal);
  // On an illegal sequence the source cursor stays at its first byte, so the caller can tell where
  // the conversion stopped.
  EXPECT_EQ(s, bad);
}

// The one-pass writer and measure gives the cut prefix and the measure of
// the two separate passes, at every cut, characters beyond Unicode included.
TEST(WideStrings, MeasuredWritingMatchesPrefixAndSize) {
  std::vector<qz_UTF32> text = {'a', 0xE9, 0x20AC, 0x1F600, 0xD800, 0x110000, 0xFFFFFFFF, 'z', 0x7F, 0x80};
  // Runs of ASCII long enough to be taken several characters at a step,
  // broken by every kind of character.
  for (qz_UTF32 breaker : {0x80u, 0xE9u, 0x1F600u, 0x110000u, 0xFFFFFFFFu, 0x7Fu}) {
    for (int i = 0; i < 19; i++) text.push_back('A' + (qz_UTF32)i);
    text.push_back(breaker);
  }
  text.push_back(0);
  // Starting at every position shifts where each run of ASCII begins relative to the writer's
  // steps. The bound leaves out the empty string at the terminator.
  for (size_t start = 0; start + 1 < text.size(); start++) {
    const qz_UTF32 *s = text.data() + start;
    size_t want_count = 0;
    bool want_beyond = false;
    size_t want_bytes = qz_UTF32toUTF8Size(s, &want_count, &want_beyond);
    // Going two past the full size also covers buffers with room to spare. The longest form is 152
    // bytes, so n stays within the 256-byte arrays; text added above must keep to that.
    for (size_t n = 0; n <= want_bytes + 2; n++) {
      qz_UTF8 prefix[256], measured[256];
      memset(prefix, 0xAA, sizeof prefix);
      memset(measured, 0xAA, sizeof measured);
      size_t written = qz_UTF32toUTF8Prefix(s, prefix, n);
      size_t count = 0;
      bool beyond = false;
      EXPECT_EQ(qz_UTF32toUTF8Measured(s, measured, n, &count, &beyond), want_bytes) << start << " " << n;
      EXPECT_EQ(count, want_count);
      EXPECT_EQ(beyond, want_beyond);
      // Whole arrays are compared, not just the bytes written, so a stray write beyond the cut
      // shows against the 0xAA fill.
      EXPECT_EQ(memcmp(prefix, measured, sizeof prefix), 0) << start << " " << n << " " << written;
    }
  }
}

// Texts that end at the last bytes of readable memory: the writer reads
// nothing past the terminator's page.
TEST(WideStrings, MeasuredWritingAtTheEndOfReadableMemory) {
  guarded_page page;
  ASSERT_TRUE(page.ready());
  for (size_t k = 0; k < 40; k++) {
    // Each 'q' takes one byte, so the byte size and the character count must both be k, down to
    // the empty string at k = 0.
    std::vector<qz_UTF32> text(k, 'q');
    text.push_back(0);
    const auto *s = (const qz_UTF32 *)page.at_end(text.data(), text.size() * sizeof(qz_UTF32));
    qz_UTF8 out[64];
    size_t count = 0;
    // Starts as true so that the check below proves the call stores false rather than leaving the
    // variable alone.
    bool beyond = true;
    EXPECT_EQ(qz_UTF32toUTF8Measured(s, out, sizeof out, &count, &beyond), k);
    EXPECT_EQ(count, k);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(std::string((const char *)out, k), std::string(k, 'q'));
  }
}

TEST(WideStrings, Repair) {
  // Literals such as "\xFF" "b" are split because a hex escape would otherwise take the following
  // 'b' as another digit. The third case is 0xD83D and 0xDE00 encoded separately: repair joins
  // them into U+1F600 but still reports ERROR_SYNTAX.
  struct Case {
    std::string in;
    bool strict;
    std::string out;
    error_code result;
  } cases[] = {
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b", ERROR_SYNTAX},
      {"a\xFF" "b", true, "a", ERROR_SYNTAX},
      {"\xED\xA0\xBD\xED\xB8\x80", false, "\xF0\x9F\x98\x80", ERROR_SYNTAX},
      {"\xED\xA0\xBD" "x", false, "\xEF\xBF\xBD" "x", ERROR_SYNTAX},
      {"\xC0\xAF..\xE0\x80\xAE", false, "\xEF\xBF\xBD..\xEF\xBF\xBD", ERROR_SYNTAX},
      {"\xC0\xAF", true, "", ERROR_SYNTAX},
      {"ok \xC3\xA9", true, "ok \xC3\xA9", ERROR_SUCCESS},
      {"ab\xE2\x82", false, "ab\xEF\xBF\xBD", ERROR_END_OF_FILE},
      {"\xEF\xBF\xBE", false, "\xEF\xBF\xBD", ERROR_SYNTAX},
  };
  for (const auto &c : cases) {
    char out[32];
    // The fill has no zero byte, so a terminator found afterwards was written by the call.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(qz_mbstovalidmbs(out, sizeof out, c.in.c_str(), 100, c.strict), c.result) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  char out[4];
  EXPECT_EQ(qz_mbstovalidmbs(out, 0, "a", 1, false), ERROR_TRUNCATED);
  // Four bytes hold three characters and the terminator, so the rest is dropped and reported.
  EXPECT_EQ(qz_mbstovalidmbs(out, sizeof out, "abcdef", 100, false), ERROR_TRUNCATED);
  EXPECT_STREQ(out, "abc");
  // Here the input limit ends the text after "ab". Nothing is lost for lack of room, so this is a
  // success.
  EXPECT_EQ(qz_mbstovalidmbs(out, sizeof out, "abcdef", 2, false), ERROR_SUCCESS);
  EXPECT_STREQ(out, "ab");
}

// Random code points through every encoding, checked against Python's codecs.
TEST(WideStrings, ConversionsMatchPythonCodecs) {
  // Code points start at 1, since a 0 would end the C strings early, and surrogates are swapped
  // for 'A' because Python's codecs refuse them. An empty string prints as '-' so that sscanf
  // still finds three fields.
  std::string script = R"(
import random
r = random.Random(7)
def cp():
    k = r.random()
    if k < 0.3: return r.randrange(1, 0x80)
    if k < 0.5: return r.randrange(0x80, 0x800)
    if k < 0.8:
        c = r.randrange(0x800, 0x10000)
        return c if not 0xD800 <= c <= 0xDFFF else 0x41
    return r.randrange(0x10000, 0x110000)
for _ in range(400):
    s = ''.join(chr(cp()) for _ in range(r.randrange(0, 12)))
    print(s.encode('utf-32-le').hex() or '-', s.encode('utf-8').hex() or '-', s.encode('utf-16-le').hex() or '-')
)";
  auto lines = split_lines(python_output(script));
  ASSERT_EQ(lines.size(), 400u);
  for (const auto &line : lines) {
    char h32[512], h8[512], h16[512];
    ASSERT_EQ(sscanf(line.c_str(), "%511s %511s %511s", h32, h8, h16), 3);
    std::string b32 = h32[0] == '-' ? "" : from_hex(h32);
    std::string b8 = h8[0] == '-' ? "" : from_hex(h8);
    std::string b16 = h16[0] == '-' ? "" : from_hex(h16);
    std::vector<qz_wchar> w(b32.size() / 4 + 1, 0);
    // The little-endian bytes are copied straight into host integers, so the test expects a
    // little-endian host.
    memcpy(w.data(), b32.data(), b32.size());
    std::vector<uint16_t> u(b16.size() / 2 + 1, 0);
    memcpy(u.data(), b16.data(), b16.size());

    char mb[128];
    EXPECT_EQ(qz_wcstombs(mb, w.data(), sizeof mb), (long)b8.size());
    EXPECT_EQ(std::string(mb), b8);
    EXPECT_EQ(qz_wcs16tombs(mb, u.data(), sizeof mb), (long)b8.size());
    EXPECT_EQ(std::string(mb), b8);
    qz_wchar back[32];
    EXPECT_EQ(qz_mbstowcs(back, b8.c_str(), 32), (long)(w.size() - 1));
    // The size includes the extra zero element, so the terminator is checked as well.
    EXPECT_EQ(memcmp(back, w.data(), w.size() * 4), 0) << line;
    uint16_t back16[32];
    EXPECT_EQ(qz_mbstowcs16(back16, b8.c_str(), 32), (long)(u.size() - 1));
    EXPECT_EQ(memcmp(back16, u.data(), u.size() * 2), 0) << line;
    // The script can produce noncharacters, which both functions refuse, so they are compared with
    // each other instead of being expected to succeed.
    EXPECT_EQ(qz_mbscodepoints(b8.c_str()) >= 0, qz_mbsisvalid(b8.c_str(), b8.size()));
  }
}

// Random byte strings made of UTF-8-like pieces (overlong forms, surrogates,
// stray and cut sequences); Python's strict decoder says which are valid.
TEST(WideStrings, ValidityMatchesPythonDecoder) {
  // Each line gives the bytes, whether they are valid, and the characters as eight hex digits
  // each. Surrogates appear as U+FFFD, as qz_mbstowcs converts them, and '-' marks bytes that
  // cannot be decoded even with surrogates allowed. Noncharacters count as invalid but still
  // appear in the last field, because qz_mbstowcs passes them through.
  std::string script = R"(
import random
r = random.Random(11)
pieces = [b'a', b'/', b'.', b'\xc3\xa9', b'\xc0\xaf', b'\xc1\xbf', b'\xe0\x80\xae', b'\xe0\xa0\x80',
          b'\xed\x9f\xbf', b'\xed\xa0\x80', b'\xed\xbf\xbf', b'\xef\xbf\xbe', b'\xef\xb7\x90',
          b'\xf0\x80\x80\xaf', b'\xf0\x90\x80\x80', b'\xf4\x8f\xbf\xbd', b'\xf4\x90\x80\x80',
          b'\x80', b'\xbf', b'\xfe', b'\xff', b'\xe2\x82', b'\xf8\x88\x80\x80\x80', b'\xc2\x80']
def nonchar(c): return 0xFDD0 <= c <= 0xFDEF or (c & 0xFFFE) == 0xFFFE
for _ in range(3000):
    b = b''.join(r.choice(pieces) for _ in range(r.randrange(1, 5)))
    try:
        s = b.decode('utf-8')
        valid = not any(nonchar(ord(ch)) for ch in s)
        decoded = s
    except UnicodeDecodeError:
        valid = False
        try: decoded = b.decode('utf-8', 'surrogatepass')
        except UnicodeDecodeError: decoded = None
    wide = '-' if decoded is None else (''.join('%08x' % (0xFFFD if 0xD800 <= ord(ch) <= 0xDFFF else ord(ch)) for ch in decoded) or '=')
    print(b.hex(), int(valid), wide)
)";
  auto lines = split_lines(python_output(script));
  ASSERT_EQ(lines.size(), 3000u);
  for (const auto &line : lines) {
    char hex[128], wide[256];
    int valid;
    ASSERT_EQ(sscanf(line.c_str(), "%127s %d %255s", hex, &valid, wide), 3);
    std::string b = from_hex(hex);
    EXPECT_EQ(qz_mbsisvalid(b.c_str(), b.size()), valid != 0) << hex;
    EXPECT_EQ(qz_mbscodepoints(b.c_str()) >= 0, valid != 0) << hex;
    qz_wchar w[32];
    long n = qz_mbstowcs(w, b.c_str(), 32);
    if (wide[0] == '-') {
      EXPECT_EQ(n, -1) << hex;
    } else {
      std::string expect = wide[0] == '=' ? "" : wide;
      std::string got;
      for (long i = 0; i < n; i++) {
        char h[9];
        snprintf(h, sizeof h, "%08x", w[i]);
        got += h;
      }
      EXPECT_EQ(got, expect) << hex;
    }
    // Repair never lets an overlong form through as a plain character.
    char fixed[64];
    qz_mbstovalidmbs(fixed, sizeof fixed, b.c_str(), b.size(), false);
    EXPECT_TRUE(qz_mbsisvalid(fixed, sizeof fixed)) << hex;
    for (char c : {'/', '.'}) {
      // Only a character absent from the input is looked for, so finding it in the output would
      // mean an overlong form had been decoded to it.
      if (!strchr(b.c_str(), c)) {
        EXPECT_EQ(strchr(fixed, c), nullptr) << hex;
      }
    }
  }
}

}  // namespace
