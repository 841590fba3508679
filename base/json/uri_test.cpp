/*
 * Checks the URI encoder and decoder and the query and cookie readers against tables of cases,
 * Python's urllib and random text. The tables compare the result code and also what was written,
 * so the partial output of a failed call is part of what they fix in place. Trees are compared
 * through members(), which turns the root into JSON, so one string covers names, values, order and
 * duplicates. The random test looks only at result codes and at whether members have names.
 */
#include "base/json/uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "tests/support/python_oracle.h"

namespace {

// Sizes sit at the limits: "a/" needs 5 bytes ("a%2F" and the NUL), so size 3 keeps just "a". The
// lone "\xE9" shows that bytes are escaped one by one, without being read as UTF-8.
TEST(Uri, EncodeCases) {
  struct {
    const char *in;
    size_t size;
    bool delimited;
    const char *out;
    error_code result;
  } cases[] = {
      {"a/b c~", 64, false, "a%2Fb%20c~", ERROR_SUCCESS},
      {"a/b c~", 64, true, "a/b%20c~", ERROR_SUCCESS},
      {"\xE9", 64, false, "%E9", ERROR_SUCCESS},
      {"\xE9", 64, true, "%E9", ERROR_SUCCESS},
      {"ab", 3, false, "ab", ERROR_SUCCESS},
      {"a/", 3, false, "a", ERROR_TRUNCATED},
      {"a/", 5, false, "a%2F", ERROR_SUCCESS},
      {"!$&'()*+,;=#/:?@[]", 64, true, "!$&'()*+,;=#/:?@[]", ERROR_SUCCESS},
      {"\"%<>\\^`{|}\x7f", 64, true, "%22%25%3C%3E%5C%5E%60%7B%7C%7D%7F", ERROR_SUCCESS},
      {"", 1, false, "", ERROR_SUCCESS},
  };
  for (const auto &c : cases) {
    char out[64];
    // Filled with non-zero bytes so that a missing terminator shows up in the comparison.
    memset(out, 'x', sizeof out);
    error_code e = c.delimited ? uri_encode_delimited(out, c.in, c.size) : uri_encode(out, c.in, c.size);
    EXPECT_EQ(e, c.result) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // With size 0 there is no room even for the NUL, so only the result is checked.
  char none[1];
  EXPECT_EQ(uri_encode(none, "a", 0), ERROR_TRUNCATED);
}

// '+' stays a plus sign and does not become a space. In a bad escape the non-digits are copied
// while the decoder goes on waiting for digits, so "%zz41" gives "zzA" with ERROR_SYNTAX.
TEST(Uri, DecodeCases) {
  struct {
    const char *in;
    size_t size;
    const char *out;
    error_code result;
  } cases[] = {
      {"a%2fb+c", 64, "a/b+c", ERROR_SUCCESS},
      {"%4", 64, "", ERROR_SYNTAX},
      {"%zz41", 64, "zzA", ERROR_SYNTAX},
      {"%4z1", 64, "z\x41", ERROR_SYNTAX},
      {"abc", 3, "ab", ERROR_TRUNCATED},
      {"ab%41", 3, "ab", ERROR_TRUNCATED},
      {"ab%41", 4, "abA", ERROR_SUCCESS},
      {"", 1, "", ERROR_SUCCESS},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_EQ(uri_decode(out, c.in, c.size), c.result) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  const char text[] = "x%41yz";
  char out[8];
  // The range is "%41y": it begins after the 'x' and stops before the 'z', which must not be read.
  EXPECT_EQ(uri_decode_bounded(out, sizeof out, text + 1, text + 5), ERROR_SUCCESS);
  EXPECT_STREQ(out, "Ay");
}

// Every byte value against Python's urllib.parse.
TEST(Uri, MatchesPythonUrllib) {
  // E lines hold one encoded byte, D lines one escape in upper or lower case, R lines a random
  // byte string. Byte 0 is left out of E and R because uri_encode stops at a NUL.
  std::string out = python_output(R"(
import urllib.parse, random
for b in range(1, 256):
    print('E', '%02x' % b, urllib.parse.quote(bytes([b]), safe=''))
for b in range(256):
    for form in ('%%%02X' % b, '%%%02x' % b):
        print('D', form, urllib.parse.unquote_to_bytes(form).hex())
r = random.Random(5)
for _ in range(200):
    raw = bytes(r.randrange(1, 256) for _ in range(r.randrange(1, 20)))
    q = urllib.parse.quote(raw, safe='')
    print('R', raw.hex(), q)
)");
  auto lines = split_lines(out);
  // 255 non-zero bytes, 256 values in two letter cases, and 200 random strings. Without this
  // check, missing output would pass as fewer comparisons.
  ASSERT_EQ(lines.size(), 255u + 512u + 200u);
  for (const auto &line : lines) {
    std::istringstream in(line);
    std::string kind, a, b;
    in >> kind >> a >> b;
    char buf[256];
    if (kind == "E" || kind == "R") {
      std::string raw = from_hex(a);
      ASSERT_EQ(uri_encode(buf, raw.c_str(), sizeof buf), ERROR_SUCCESS);
      EXPECT_EQ(std::string(buf), b) << a;
      char back[256];
      ASSERT_EQ(uri_decode(back, buf, sizeof back), ERROR_SUCCESS);
      EXPECT_EQ(std::string(back), raw);
    } else {
      // The filler lets the check of buf[1] prove that the decoder wrote the NUL itself.
      memset(buf, 0x55, 4);
      ASSERT_EQ(uri_decode(buf, a.c_str(), sizeof buf), ERROR_SUCCESS) << a;
      // Compared as a byte, not as a string, because %00 decodes to a NUL.
      EXPECT_EQ((unsigned char)buf[0], (unsigned char)from_hex(b)[0]) << a;
      EXPECT_EQ(buf[1], '\0');
    }
  }
}

std::string members(arbitree *t) {
  char buf[1024];
  EXPECT_NE(arbitree_to_json(arbitree_get_root(t), buf, sizeof buf), ERROR_TRUNCATED);
  return buf;
}

// Failed queries have their members compared too: in "a=b=c" the second '=' is found before the
// value is stored, so a stays null.
TEST(Uri, Queries) {
  struct {
    const char *query;
    error_code result;
    const char *members;
  } cases[] = {
      {"x=1&y&x=2", ERROR_SUCCESS, "{\"x\":\"1\",\"y\":true,\"x\":\"2\"}"},
      {"a=b=c", ERROR_SYNTAX, "{\"a\":null}"},
      {"", ERROR_SUCCESS, "{\"\":true}"},
      {"a=1&", ERROR_SUCCESS, "{\"a\":\"1\",\"\":true}"},
      {"a=1&&b=2", ERROR_SUCCESS, "{\"a\":\"1\",\"\":true,\"b\":\"2\"}"},
      {"a=", ERROR_SUCCESS, "{\"a\":\"\"}"},
      {"n%20m=v%2Bw+x", ERROR_SUCCESS, "{\"n m\":\"v+w+x\"}"},
      {"ok=1&bad=%zz", ERROR_SYNTAX, "{\"ok\":\"1\",\"bad\":null}"},
  };
  for (const auto &c : cases) {
    arbitree t;
    arbitree_init_dynamic(&t, 512);
    EXPECT_EQ(arbitree_from_uri_query(&t, c.query), c.result) << c.query;
    EXPECT_EQ(members(&t), c.members) << c.query;
    arbitree_destroy(&t);
  }
  // A value cut at an escaped NUL says so; the others do not.
  {
    arbitree t;
    arbitree_init_dynamic(&t, 512);
    ASSERT_EQ(arbitree_from_uri_query(&t, "action=help%00dial&plain=help&name%00=x"), ERROR_SUCCESS);
    arbitree_node *node = nullptr;
    ASSERT_EQ(arbitree_find_in_object(arbitree_get_root(&t), &node, "action"), ERROR_SUCCESS);
    EXPECT_STREQ(arbitree_get_string(node), "help");
    EXPECT_TRUE(arbitree_string_holds_nul(node));
    ASSERT_EQ(arbitree_find_in_object(arbitree_get_root(&t), &node, "plain"), ERROR_SUCCESS);
    EXPECT_FALSE(arbitree_string_holds_nul(node));
    arbitree_destroy(&t);
  }
  arbitree t;
  arbitree_init_dynamic(&t, 512);
  // 2048 bytes and the NUL are one more than the query reader's buffer holds.
  std::string long_value = "v=" + std::string(2048, 'x');
  EXPECT_EQ(arbitree_from_uri_query(&t, long_value.c_str()), ERROR_TRUNCATED);
  arbitree_make_array(arbitree_get_root(&t));
  EXPECT_EQ(arbitree_from_uri_query_merge(arbitree_get_root(&t), "a"), ERROR_INVALID_ARGUMENT);
  arbitree_destroy(&t);
}

// The error cases fix when a member appears: a bad name or an open quote adds nothing, while stray
// text after a complete value is found once the member is in.
TEST(Uri, Cookies) {
  struct {
    const char *header;
    error_code result;
    const char *members;
  } cases[] = {
      {"session=abc; theme=\"dark mode\"", ERROR_SUCCESS, "{\"session\":\"abc\",\"theme\":\"dark mode\"}"},
      {"a b=c", ERROR_SYNTAX, "{}"},
      {"flag;", ERROR_SUCCESS, "{\"flag\":true}"},
      {"  a = 1 ;b=;c", ERROR_SUCCESS, "{\"a\":\"1\",\"b\":\"\",\"c\":true}"},
      {"", ERROR_SUCCESS, "{}"},
      {"=x", ERROR_SYNTAX, "{}"},
      {"a=\"open", ERROR_SYNTAX, "{}"},
      {"a=\"tab\there\"", ERROR_SYNTAX, "{}"},
      {"a=1 2", ERROR_SYNTAX, "{\"a\":\"1\"}"},
      {"a=\"q\"x", ERROR_SYNTAX, "{\"a\":\"q\"}"},
      {"k=v;k=w", ERROR_SUCCESS, "{\"k\":\"v\",\"k\":\"w\"}"},
  };
  for (const auto &c : cases) {
    arbitree t;
    arbitree_init_dynamic(&t, 512);
    EXPECT_EQ(arbitree_from_http_cookie(&t, c.header), c.result) << c.header;
    EXPECT_EQ(members(&t), c.members) << c.header;
    arbitree_destroy(&t);
  }
}

}  // namespace

namespace {

// Random headers and queries, into a roomy and into a tight arena: only the
// documented results, and every member has a name.
TEST(Uri, RandomInputs) {
  // '%' is in the alphabet three times, so whole and broken escapes come up often. The index below
  // leaves out the literal's own NUL.
  const char alphabet[] = "ab=;&% \t\"%2F%zz\x01\xFF";
  // The seed is fixed so that a failing input comes back on the next run.
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; i++) {
    std::string text;
    for (int k = (int)(rng() % 24); k > 0; k--) text += alphabet[rng() % (sizeof alphabet - 1)];
    // The second size has room for three nodes at most, to bring about ERROR_OUT_OF_MEMORY.
    for (size_t arena : {size_t(4096), 3 * sizeof(arbitree_node)}) {
      alignas(8) static uint8_t buf[4096];
      arbitree t;
      ASSERT_EQ(arbitree_init(&t, buf, arena), ERROR_SUCCESS);
      error_code q = arbitree_from_uri_query(&t, text.c_str());
      EXPECT_TRUE(q == ERROR_SUCCESS || q == ERROR_SYNTAX || q == ERROR_TRUNCATED || q == ERROR_OUT_OF_MEMORY) << q;
      // Starts a new tree over the same buffer, so that the query's members are not taken for
      // cookies below.
      arbitree_init(&t, buf, arena);
      error_code c = arbitree_from_http_cookie(&t, text.c_str());
      // ERROR_TRUNCATED is not accepted here: cookies are passed on as slices, without the query
      // reader's fixed decoding buffer.
      EXPECT_TRUE(c == ERROR_SUCCESS || c == ERROR_SYNTAX || c == ERROR_OUT_OF_MEMORY) << c;
      arbitree_node *m = nullptr;
      while (c == ERROR_SUCCESS && arbitree_iterate_object(arbitree_get_root(&t), &m) == ERROR_SUCCESS) {
        EXPECT_NE(arbitree_get_tag(m), nullptr);
      }
    }
  }
}

}  // namespace
