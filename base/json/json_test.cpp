/*
 * Checks the JSON reader and writer of arbitree trees against fixed tables, strtod, Python's json
 * module, a directory of sample files and randomly damaged documents. The usual path is text into
 * a Doc, then a comparison of the result code, the root type or the text that comes back from
 * Doc::write. Failure reasons are visible only on standard error, so parses that may fail run
 * between CaptureStderr and GetCapturedStderr; gtest allows one capture at a time, so each must be
 * fetched before the next starts. Memory limits are tested with arenas of fixed size and with
 * texts placed right before an unreadable page. Random inputs come from generators with fixed
 * seeds, so a failure repeats on the next run.
 */
#include "base/json/json.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "tests/support/guarded_page.h"
#include "tests/support/python_oracle.h"
#include "tests/support/testdata.h"

namespace {

// Ties a tree to a scope: ASSERT_* macros return from the test at once, and the destructor still
// releases the tree on that path.
struct Doc {
  Doc() { arbitree_init_dynamic(&tree, 1024); }
  ~Doc() { arbitree_destroy(&tree); }
  arbitree_node *root() { return arbitree_get_root(&tree); }
  // Serializes from the root into a buffer that the writer allocates and this function releases
  // with small_free. A failed write is recorded as a test failure and the caller carries on with
  // whatever text came back.
  std::string write(int options = 0) {
    // Starts as null because building a std::string from a null pointer is undefined; if the
    // writer sets nothing, the result is an empty string.
    char *text = nullptr;
    // EXPECT, not ASSERT: a fatal assertion expands to a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_EQ(arbitree_to_json_dynamic(root(), &text, 1, options), ERROR_SUCCESS);
    std::string s = text ? text : "";
    small_free(text);
    return s;
  }
  arbitree tree;
};

// Parses and returns the result code with the logged reason (empty on success).
error_code parse_logged(Doc &d, const std::string &text, std::string *line) {
  // The capture encloses just the parse, so the line holds nothing but the reader's own message.
  // The text goes in as a C string and therefore ends at its first NUL. A Doc may be passed again:
  // a new parse replaces what the tree held.
  testing::internal::CaptureStderr();
  error_code e = arbitree_from_json(&d.tree, text.c_str());
  *line = testing::internal::GetCapturedStderr();
  return e;
}

// Each row gives a text, the default writer's output for it and the type of the root. The output
// is often not the input: spaces and trailing commas go, escapes are decoded and then written the
// writer's way, and floating numbers shrink to six significant digits, as in 18446744073709551616
// giving 1.84467e+19.
TEST(JsonReader, AcceptedTexts) {
  struct {
    const char *in, *out;
    int root_type;
  } cases[] = {
      {"42", "42", ARBITREE_INTEGER},
      {"-1.5e3", "-1500", ARBITREE_FLOATING},
      {"1e5", "100000", ARBITREE_FLOATING},
      {"007", "7", ARBITREE_INTEGER},
      {"-0", "0", ARBITREE_INTEGER},
      {"9223372036854775807", "9223372036854775807", ARBITREE_INTEGER},
      {"-9223372036854775808", "-9223372036854775808", ARBITREE_INTEGER},
      // Whole numbers up to 2^64-1 stay exact; beyond, floating, not saturated.
      {"9223372036854775808", "9223372036854775808", ARBITREE_UNSIGNED},
      {"18446744073709551615", "18446744073709551615", ARBITREE_UNSIGNED},
      {"18446744073709551616", "1.84467e+19", ARBITREE_FLOATING},
      {"-9223372036854775809", "-9.22337e+18", ARBITREE_FLOATING},
      {"18446744073709551615.0", "1.84467e+19", ARBITREE_FLOATING},
      {"[9223372036854775807,9223372036854775808]", "[9223372036854775807,9223372036854775808]", ARBITREE_ARRAY},
      {"-99999999999999999999", "-1e+20", ARBITREE_FLOATING},
      {"[1,2,]", "[1,2]", ARBITREE_ARRAY},
      {"{\"a\":1,}", "{\"a\":1}", ARBITREE_OBJECT},
      {"[]", "[]", ARBITREE_ARRAY},
      {"{}", "{}", ARBITREE_OBJECT},
      {" [ ] ", "[]", ARBITREE_ARRAY},
      {"\t{ \"a\" : [ 1 , { } ] }\r\n", "{\"a\":[1,{}]}", ARBITREE_OBJECT},
      {"\"a\\qb\"", "\"aqb\"", ARBITREE_STRING},
      {"\"\\x41\\/\\\"\"", "\"A/\\\"\"", ARBITREE_STRING},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\"", ARBITREE_STRING},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\"", ARBITREE_STRING},
      {"\"a\\u0000b\"", "\"a\"", ARBITREE_STRING},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", ARBITREE_OBJECT},
      {"[\"a,b]\",{\"c:d\":\"}\"}]", "[\"a,b]\",{\"c:d\":\"}\"}]", ARBITREE_ARRAY},
      {"[true,false,null]", "[true,false,null]", ARBITREE_ARRAY},
      {"[[[]]]", "[[[]]]", ARBITREE_ARRAY},
      {"\"tab\there\"", "\"tab\\there\"", ARBITREE_STRING},
      {"[\"ab\"\\\"cd\"]", "[\"ab\\\"\\\"cd\"]", ARBITREE_ARRAY},  // decoded from quote to quote
      {"{\"a\"\\\"b\":1}", "{\"a\\\"\\\"b\":1}", ARBITREE_OBJECT},
  };
  for (const auto &c : cases) {
    // A fresh tree per row, so no row can pass on what an earlier one left behind.
    Doc d;
    std::string line;
    ASSERT_EQ(parse_logged(d, c.in, &line), ERROR_SUCCESS) << c.in << line;
    // The text alone cannot show the type: "1e5" is floating yet prints as 100000, just as an
    // integer would.
    EXPECT_EQ(arbitree_get_type(d.root()), c.root_type) << c.in;
    EXPECT_EQ(d.write(), c.out) << c.in;
  }
}

// "\u0000" stores a NUL, so the text reads back cut; the string says so,
// short or long (the two ways escapes are resolved).
TEST(JsonReader, EscapedNulIsMarked) {
  std::string long_text(6000, 'a');
  std::string text = R"({"short": "help\u0000dial", "plain": "he\u006cp", "long": ")" + long_text +
                     R"(\u0000b", "none": "help"})";
  arbitree t;
  arbitree_init_dynamic(&t, 4096);
  ASSERT_EQ(arbitree_from_json(&t, text.c_str()), ERROR_SUCCESS);
  for (auto [name, holds] : {std::pair{"short", true}, {"plain", false}, {"long", true}, {"none", false}}) {
    arbitree_node *node = nullptr;
    ASSERT_EQ(arbitree_find_in_object(arbitree_get_root(&t), &node, name), ERROR_SUCCESS) << name;
    EXPECT_EQ(arbitree_string_holds_nul(node), holds) << name;
  }
  arbitree_destroy(&t);
}

// Each row pairs a text with its result code and the reason that must be logged. The input is a
// std::string because the last row is computed: a name of 256 bytes, refused as truncated and not
// as a syntax error.
TEST(JsonReader, RejectedTexts) {
  struct {
    std::string in;
    error_code result;
    const char *reason;
  } cases[] = {
      {"", ERROR_SYNTAX, "data is empty"},
      {"-", ERROR_SYNTAX, "invalid number"},
      {"1x", ERROR_SYNTAX, "invalid number"},
      {"[,1]", ERROR_SYNTAX, "expected element"},
      {"{\"a\":1}x", ERROR_SYNTAX, "unexpected character"},
      {"{\"a\":1}}", ERROR_SYNTAX, "end of object when not in object"},
      {"[1]]", ERROR_SYNTAX, "end of array when not in array"},
      {"{\"a\":1},1", ERROR_SYNTAX, "next element not allowed when not in container"},
      {"[1", ERROR_SYNTAX, "expecting next array element or end of array"},
      {"[[1]", ERROR_SYNTAX, "data ends inside container"},
      {"[\"abc", ERROR_SYNTAX, "data ended in the middle of a string"},
      {"[\"abc\\", ERROR_SYNTAX, "data ended in the middle of a string"},
      {"[x[1]]", ERROR_SYNTAX, "unexpected character"},
      {"1,2", ERROR_SYNTAX, "data must start with container or primitive element"},
      {"[nul]", ERROR_SYNTAX, "invalid literal"},
      {"[\"a\"b]", ERROR_SYNTAX, "invalid string"},
      {"[\"\\ud83d\"]", ERROR_SYNTAX, "string parse error"},
      {"[\"\\ude00\"]", ERROR_SYNTAX, "string parse error"},
      {"[\"\\u12\"]", ERROR_SYNTAX, "string parse error"},
      {"[\"\\x4\"]", ERROR_SYNTAX, "string parse error"},
      {"{1:2}", ERROR_SYNTAX, "invalid object tag"},
      {"{\"a\" 1}", ERROR_SYNTAX, "unexpected character"},
      {"{\"a\",1}", ERROR_SYNTAX, "expecting object tag or end of object"},
      {"{\"a\":1,\"b\",", ERROR_SYNTAX, "expecting next object tag or end of object."},
      {"{\"a\":1:", ERROR_SYNTAX, "expecting object element"},
      {"[1]:", ERROR_SYNTAX, "expecting next element or end of container"},
      {"{\"" + std::string(256, 'n') + "\":1}", ERROR_TRUNCATED, "invalid object tag"},
  };
  for (const auto &c : cases) {
    Doc d;
    std::string line;
    EXPECT_EQ(parse_logged(d, c.in, &line), c.result) << c.in;
    // Matching from ": " up to " (near '" compares the whole reason; a bare search would also
    // accept a longer reason that merely contains this one.
    EXPECT_NE(line.find(std::string(": ") + c.reason + " (near '"), std::string::npos) << c.in << " -> " << line;
  }
  Doc d;
  std::string line;
  // The other side of the limit in the last row: 255 bytes is the longest name the reader accepts.
  std::string name255 = "{\"" + std::string(255, 'n') + "\":1}";
  EXPECT_EQ(parse_logged(d, name255, &line), ERROR_SUCCESS);
}

TEST(JsonReader, FailureLineIsShortAndEscaped) {
  Doc d;
  std::string line;
  // Offsets count from zero. The brace that closes the object is at byte 6 and the surplus one at
  // byte 8; the message gives 6, and the excerpt starts there too, which is why it reads "} }".
  ASSERT_EQ(parse_logged(d, "{\"a\":1} }", &line), ERROR_SYNTAX);
  EXPECT_NE(line.find("JSON parsing failure at byte 6: end of object when not in object (near '} }')."),
            std::string::npos)
      << line;
  // The string is closed and then followed by control bytes, so the parse fails right after a long
  // value that should not be copied into a log.
  std::string secret = "{\"password\":\"hunter2-" + std::string(200, 's') + "\"\x01\x1b[31m,}";
  ASSERT_EQ(parse_logged(d, secret, &line), ERROR_SYNTAX);
  // The value holds 200 's' in a row, so the absence of 40 in a row bounds how much of a document
  // can reach the log. The ESC byte must not appear raw, since a terminal showing the log would
  // act on it, and the dots show that the excerpt was cut.
  EXPECT_EQ(line.find(std::string(40, 's')), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find("...')."), std::string::npos) << line;
}

TEST(JsonReader, ArenaExhaustion) {
  // Longer than the whole arena used below. It is a named variable because the table keeps only
  // its c_str() pointer, which must stay valid through the loop.
  const std::string long_string = "[\"" + std::string(4 * sizeof(arbitree_node), 'x') + "\"]";
  struct {
    const char *in;
    const char *reason;
  } cases[] = {{"[1,2,3,4,5,6,7,8]", "out of memory adding to array"},
               {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5}", "out of memory adding to object"},
               {long_string.c_str(), "out of memory"}};
  for (const auto &c : cases) {
    // Room for four nodes at most, in a buffer the tree cannot grow beyond. Eight array elements
    // or five members need more nodes than that, and the long string fails on its bytes; each case
    // must report its own reason.
    alignas(8) uint8_t buf[4 * sizeof(arbitree_node)];
    arbitree t;
    ASSERT_EQ(arbitree_init(&t, buf, sizeof buf), ERROR_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arbitree_from_json(&t, c.in), ERROR_OUT_OF_MEMORY) << c.in;
    std::string line = testing::internal::GetCapturedStderr();
    // The reason must be followed directly by " (near", so plain "out of memory" does not match
    // the longer "out of memory adding to array".
    EXPECT_NE(line.find(std::string(c.reason) + " (near"), std::string::npos) << line;
  }
}

// Floating numbers read exactly as the standard conversion reads them,
// whichever way the reader takes: plain decimals, long mantissas, large
// powers, and forms only strtod knows.
TEST(JsonReader, FloatingNumbersMatchTheStandardConversion) {
  std::vector<std::string> texts = {
      "0.1",    "-0.0",   "0.5",       "1.", "1e22",  "1e23",  "9007199254740993e-3", "123456789012345.6",
      "0.000001", "1E-5", "1.5e+3",    "-2.5E-3", "4.35", "0e999", "1e-400", "1e400", "-.5", "0x1p3",
      "-inf",   "999999999999999.9",   "0.30000000000000004", "2.2250738585072014e-308", "5e-324",
      "1.7976931348623157e308", "12345678901234567890.5", "00000000000000000001.5",
  };
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20000; i++) {
    // Builds decimals with a random number of digits and a random place for the point. With the
    // digits 12345, point 2 gives "12.3451", point 0 gives "0.123451" and point 5 gives "12345.1":
    // the "0" and the final "1" keep a digit on both sides of the point. About a third also get an
    // exponent from -30 to 29.
    std::string m = std::to_string(rng() % 10000000000000000000ull);
    m = m.substr(0, 1 + rng() % m.size());
    size_t point = rng() % (m.size() + 1);
    std::string t = (rng() % 2 ? "-" : "") + m.substr(0, point) + (point ? "" : "0") + "." + m.substr(point) + "1";
    if (rng() % 3 == 0) t += "e" + std::to_string((int)(rng() % 60) - 30);
    texts.push_back(t);
  }
  for (const std::string &t : texts) {
    char *stop;
    // strtod is the reference. If it stops before the end of the text, the reader has to refuse
    // that text as well; otherwise both must give the same number.
    double expected = strtod(t.c_str(), &stop);
    bool readable = *stop == '\0';
    Doc d;
    std::string line;
    error_code e = parse_logged(d, t, &line);
    if (!readable) {
      EXPECT_EQ(e, ERROR_SYNTAX) << t;
      continue;
    }
    ASSERT_EQ(e, ERROR_SUCCESS) << t << line;
    ASSERT_EQ(arbitree_get_type(d.root()), ARBITREE_FLOATING) << t;
    double got = arbitree_get_floating(d.root());
    // Compares the bytes because == treats -0.0 and 0.0 as equal; it also leaves no tolerance for
    // a result that is off in the last bit.
    EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0) << t << ": " << got << " != " << expected;
  }
}

// Strings and names of every length decode alike, and take exactly their
// decoded size from the arena.
TEST(JsonReader, LongAndEscapedTexts) {
  // The lengths crowd around 4096 and also include the empty string. n counts source characters
  // before escaping, so the escaped text is longer than n.
  for (size_t n : {0, 1, 255, 1000, 4094, 4095, 4096, 4097, 10000}) {
    std::string plain, escaped, decoded;
    for (size_t i = 0; i < n; i++) {
      char c = (char)('a' + i % 26);
      plain += c;
      if (i % 7 == 3) {
        escaped += "\\u00e9", decoded += "\xC3\xA9";
      } else if (i % 11 == 5) {
        escaped += "\\\"", decoded += "\"";
      } else {
        escaped += c, decoded += c;
      }
    }
    for (const auto &[text, expected] : {std::pair{plain, plain}, std::pair{escaped, decoded}}) {
      Doc d;
      std::string line;
      ASSERT_EQ(parse_logged(d, "[\"" + text + "\"]", &line), ERROR_SUCCESS) << n << line;
      arbitree_node *s;
      ASSERT_EQ(arbitree_index_in_array(d.root(), &s, 0), ERROR_SUCCESS);
      EXPECT_EQ(std::string(arbitree_get_string(s)), expected) << n;
    }
  }
  // A name whose text is longer than 255 bytes but decodes to 255.
  std::string name, escaped;
  char hex[8];
  for (int i = 0; i < 255; i++) {
    name += (char)('A' + i % 26);
    // One letter becomes six characters, and with the NUL that is 7 of the 8 bytes in hex. The
    // whole name is 1530 bytes of text that decode to 255.
    snprintf(hex, sizeof hex, "\\u%04x", 'A' + i % 26);
    escaped += hex;
  }
  Doc d;
  std::string line;
  ASSERT_EQ(parse_logged(d, "{\"" + escaped + "\":1}", &line), ERROR_SUCCESS) << line;
  // A null result pointer asks only whether the name is present.
  EXPECT_EQ(arbitree_find_in_object(d.root(), nullptr, name.c_str()), ERROR_SUCCESS);
  // One more escaped letter decodes to 256 bytes and is refused, so the limit applies to the
  // decoded name and not to its text. A malformed escape in a short name remains a syntax error.
  EXPECT_EQ(parse_logged(d, "{\"" + escaped + "\\u0041\":1}", &line), ERROR_TRUNCATED);
  EXPECT_EQ(parse_logged(d, "{\"ab\\u12\":1}", &line), ERROR_SYNTAX);

  // Exact arena accounting: two nodes, then "a\xC3\xA9\"" and its NUL (5 bytes).
  const size_t need = 2 * sizeof(arbitree_node) + 5;
  // With the exact size the parse must succeed, and with one byte less it must fail. A change in
  // what the reader takes from the arena, even for scratch space, shows up here.
  for (size_t size : {need, need - 1}) {
    // 64-bit words give the arena the alignment nodes need; dividing by 8 rounds down, so the
    // extra word covers the remaining bytes.
    std::vector<uint64_t> buf(need / 8 + 1);
    arbitree t;
    ASSERT_EQ(arbitree_init(&t, buf.data(), size), ERROR_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arbitree_from_json(&t, "[\"a\\u00e9\\\"\"]"), size == need ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY);
    // The message is not needed, but the capture has to end before the next pass starts another.
    testing::internal::GetCapturedStderr();
  }
}

// Texts that end at the last byte of readable memory: the reader never
// touches the page after the terminating NUL, however strings fall.
TEST(JsonReader, TextAtTheEndOfReadableMemory) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // Two adjacent pages, the second of which is then made unreadable, so a read of even one byte
  // past the text faults instead of passing unnoticed.
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect((char *)map + page, page, PROT_NONE), 0);
  // Growing k shifts where the strings start and end relative to the page end. From k = 4 on, the
  // middle holds \q, an escape that stands for its own letter, so the escape path is covered too.
  // The unclosed variant leaves the reader only the NUL to stop at.
  for (size_t k = 0; k < 80; k++) {
    std::string body(k, 'x');
    if (k > 3) body[k / 2] = '\\', body[k / 2 + 1] = 'q';
    for (const auto &[text, expected] : {std::pair{"[\"" + body + "\"]", ERROR_SUCCESS},
                                         std::pair{"[\"" + body, ERROR_SYNTAX},
                                         std::pair{"{\"" + body + "\":\"" + body + "\"}", ERROR_SUCCESS}}) {
      // The extra 1 makes room for the NUL, which lands on the last readable byte: a text of 5
      // bytes starts 6 bytes before the boundary.
      char *at = (char *)map + page - text.size() - 1;
      memcpy(at, text.c_str(), text.size() + 1);
      Doc d;
      testing::internal::CaptureStderr();
      EXPECT_EQ(arbitree_from_json(&d.tree, at), expected) << text;
      testing::internal::GetCapturedStderr();
    }
  }
  munmap(map, 2 * page);
}

// 100,000 levels: nothing on the way recurses, so nothing overflows the stack.
TEST(JsonReader, DeepNesting) {
  const int depth = 100000;
  std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
  Doc a, b;
  ASSERT_EQ(arbitree_from_json(&a.tree, text.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(arbitree_from_json(&b.tree, text.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(arbitree_equal(&a.tree, &b.tree));
  // The hash value does not matter here, so the callback just returns the length; the call is
  // there to walk the tree to its deepest node.
  auto h = [](const void *, size_t n) { return (uint32_t)n; };
  arbitree_hash(a.root(), h);
  EXPECT_EQ(a.write(), text);
  size_t length = 0;
  // Only the length is requested. With two spaces per level, the opening and closing lines of
  // 100,000 levels add up to some 20 GB of indentation.
  EXPECT_EQ(arbitree_get_json_length(a.root(), &length, JSON_INDENT), ERROR_SUCCESS);
  EXPECT_GT(length, text.size());
  std::string objects;
  for (int i = 0; i < depth; i++) objects += "{\"k\":";
  objects += "null" + std::string(depth, '}');
  // Reuses b, so its nested arrays are replaced by nested objects; the comparison below must then
  // see two different trees.
  ASSERT_EQ(arbitree_from_json(&b.tree, objects.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(b.write(), objects);
  EXPECT_FALSE(arbitree_equal(&a.tree, &b.tree));
  Doc c;
  std::string line;
  // With no closing brackets, the reader must give up at full depth and report an error.
  EXPECT_EQ(parse_logged(c, std::string(depth, '['), &line), ERROR_SYNTAX);
}

TEST(JsonWriter, Formats) {
  Doc d;
  arbitree_make_floating(d.root(), 3.14159265);
  EXPECT_EQ(d.write(), "3.14159");
  arbitree_make_floating(d.root(), 1e20);
  EXPECT_EQ(d.write(), "1e+20");
  // JSON has no notation for NaN or the infinities, so both number formats write 0 to keep the
  // output parseable.
  for (double v : {NAN, INFINITY, -INFINITY}) {
    arbitree_make_floating(d.root(), v);
    EXPECT_EQ(d.write(), "0");
    EXPECT_EQ(d.write(JSON_SHORTEST_DOUBLES), "0");
  }
  // Enough digits to read back the same double, and no more. Whole values keep ".0" so that they
  // read back as floating; the default format drops it, and 2 then returns as an integer.
  struct {
    double value;
    const char *text;
  } shortest[] = {{3.14159265, "3.14159265"}, {0.1, "0.1"}, {2, "2.0"}, {-0.0, "-0.0"}, {1e20, "1e+20"},
                  {5e-324, "5e-324"}, {-1.7976931348623157e308, "-1.7976931348623157e+308"}};
  for (const auto &row : shortest) {
    arbitree_make_floating(d.root(), row.value);
    EXPECT_EQ(d.write(JSON_SHORTEST_DOUBLES), row.text);
  }
  arbitree_make_string(d.root(), "\x01\x0b\"\\\x7f\xC3\xA9");
  EXPECT_EQ(d.write(), "\"\\u0001\\u000b\\\"\\\\\x7f\xC3\xA9\"");
  EXPECT_EQ(d.write(JSON_CHARACTER_ESCAPES), "\"\\u0001\\u000b\\\"\\\\\x7f\xC3\xA9\"");
  // Byte mode copies malformed UTF-8 as it is; character mode writes one U+FFFD for the whole
  // sequence it read. In C3 41 that includes the 'A', and ED A0 80, an encoded surrogate, is
  // replaced although its byte pattern is regular.
  struct {
    const char *text, *bytes, *characters;
  } escapes[] = {
      {"\xFF", "\"\xFF\"", "\"\xEF\xBF\xBD\""},
      {"\xC3\x41", "\"\xC3\x41\"", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xC0\xAF\"", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80x", "\"\xED\xA0\x80x\"", "\"\xEF\xBF\xBDx\""},
      {"\xE2\x82", "\"\xE2\x82\"", "\"\xEF\xBF\xBD\""},
  };
  for (const auto &e : escapes) {
    arbitree_make_string(d.root(), e.text);
    EXPECT_EQ(d.write(), e.bytes);
    EXPECT_EQ(d.write(JSON_CHARACTER_ESCAPES), e.characters);
  }
  arbitree_make_object(d.root());
  arbitree_add_string_to_object(d.root(), "\xFF\n", "v");  // names always in byte mode
  arbitree_add_null_to_object(d.root(), nullptr);
  EXPECT_EQ(d.write(JSON_CHARACTER_ESCAPES), "{\"\xFF\\n\":\"v\",\"\":null}");

  ASSERT_EQ(arbitree_from_json(&d.tree, "{\"a\":[1,{}]}"), ERROR_SUCCESS);
  // An empty object still gets a line break between its braces. Python's json prints {} instead,
  // which is why the Python comparison leaves out indented documents with empty containers.
  EXPECT_EQ(d.write(JSON_INDENT), "{\n  \"a\": [\n    1,\n    {\n    }\n  ]\n}");
  size_t length;
  ASSERT_EQ(arbitree_from_json(&d.tree, "{\"a\":1}"), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_get_json_length(d.root(), &length, 0), ERROR_SUCCESS);
  // Seven characters plus the terminating NUL.
  EXPECT_EQ(length, 8u);
  char small[5];
  // Five bytes hold four characters and the NUL. A cut write reports truncation but still leaves a
  // terminated prefix, and a null buffer of size 0 gives the same code.
  EXPECT_EQ(arbitree_to_json(d.root(), small, sizeof small), ERROR_TRUNCATED);
  EXPECT_STREQ(small, "{\"a\"");
  EXPECT_EQ(arbitree_to_json(d.root(), nullptr, 0), ERROR_TRUNCATED);
  // Gives the root a type number the writer does not know; it must return an error instead of
  // writing something for it.
  d.root()->type = 9;
  char buf[16];
  EXPECT_EQ(arbitree_to_json(d.root(), buf, sizeof buf), ERROR_INVALID_ARGUMENT);
}

// The escaping rules one byte at a time, as the writer's block scan must
// give them: names and byte mode copy bytes above ASCII, character mode
// reads them as UTF-8 and writes U+FFFD for what is not a character.
std::string escaped_reference(const std::string &text, bool characters) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = (unsigned char)text[i];
    if (c == '"' || c == '\\') {
      out += '\\', out += (char)c, i++;
    } else if (c < 0x20) {
      const char *named = c == 8 ? "\\b" : c == 9 ? "\\t" : c == 10 ? "\\n" : c == 12 ? "\\f" : c == 13 ? "\\r" : nullptr;
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", c);
      out += named ? named : hex, i++;
    } else if (c < 0x80 || !characters) {
      out += (char)c, i++;
    } else {
      bytebuf in;
      bytebuf_init(&in, (void *)(text.data() + i), text.size() - i, BYTEBUF_BIG_ENDIAN);
      qz_wchar w = 0;
      if (bytebuf_read_utf8_char_checked(&in, &w) != ERROR_SUCCESS || !qz_wcharisvalid(w)) w = 0xFFFD;
      // Continues where the decoder stopped, so a bad sequence costs as many bytes as it consumed:
      // C3 41 moves i by two and yields a single U+FFFD. The loop relies on the decoder moving
      // forward by at least one byte.
      i = (size_t)((const char *)in.cur - text.data());
      char utf8[8];
      bytebuf o;
      bytebuf_init(&o, utf8, sizeof utf8, BYTEBUF_BIG_ENDIAN);
      bytebuf_write_utf8_char(&o, w);
      out.append(utf8, bytebuf_size_written(&o));
    }
  }
  return out + "\"";
}

// Texts of every length around the 16-byte blocks the writer scans, with
// stops at every position: the same bytes as the reference, whole, counted,
// and cut at every size of a caller's buffer.
TEST(JsonWriter, TextsAcrossBlocksMatchTheByteRules) {
  // The first four pieces need no escaping, and plain rounds draw from them alone. The rest mix
  // escapes, valid multi-byte characters and malformed bytes, and neighbours can join into new
  // sequences.
  const std::string pieces[] = {"a", "Z", " ", "~", "\x7f", "\"", "\\", "\n", "\x01", "\x1f", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF"};
  std::mt19937 random(11);
  for (int round = 0; round < 600; round++) {
    std::string text;
    // The first 100 rounds step through the lengths 0 to 99 and later ones pick up to 300. A piece
    // of several bytes may overshoot by up to three.
    size_t length = round < 100 ? (size_t)round : std::uniform_int_distribution<size_t>(0, 300)(random);
    bool plain = round % 3 == 0;  // long plain runs cross whole blocks
    while (text.size() < length) {
      size_t k = std::uniform_int_distribution<size_t>(0, plain ? 3 : std::size(pieces) - 1)(random);
      text += pieces[k];
    }
    Doc d;
    arbitree_make_object(d.root());
    // The same text serves as name and value because names stay in byte mode under both options;
    // one document thus covers both rules.
    arbitree_add_string_to_object(d.root(), text.c_str(), text.c_str());
    for (bool characters : {false, true}) {
      int options = characters ? JSON_CHARACTER_ESCAPES : 0;
      std::string want = "{" + escaped_reference(text, false) + ":" + escaped_reference(text, characters) + "}";
      ASSERT_EQ(d.write(options), want) << round;
      size_t needed = 0;
      ASSERT_EQ(arbitree_get_json_length(d.root(), &needed, options), ERROR_SUCCESS);
      EXPECT_EQ(needed, want.size() + 1) << round;
      std::vector<char> buffer(want.size() + 1);
      // Start and step vary with the round: where the step is 1, each size from the start up to
      // the full one is tried, and larger steps save time. Only the full size, with its NUL, may
      // succeed.
      for (size_t size = round % 7; size <= buffer.size(); size += 1 + (round % 5)) {
        // The filler exposes a missing terminator, since the string read back would then run on
        // into '#'.
        std::fill(buffer.begin(), buffer.end(), '#');
        error_code e = arbitree_to_json_opts(d.root(), buffer.data(), size, options);
        EXPECT_EQ(e, size == buffer.size() ? ERROR_SUCCESS : ERROR_TRUNCATED) << round << " " << size;
        // A buffer of size 0 has no room even for a NUL, so there is no text to compare. Otherwise
        // the cut is purely by bytes and may fall inside an escape or a character.
        if (size) {
          EXPECT_EQ(std::string(buffer.data()), want.substr(0, size - 1)) << round << " " << size;
        }
      }
    }
  }
}

// Tags and values that end at the last byte of readable memory, around the
// blocks the writer reads: the same bytes as the reference, and nothing read
// from the page after.
TEST(JsonWriter, TextsAtTheEndOfReadableMemory) {
  guarded_page page;
  ASSERT_TRUE(page.ready());
  for (size_t k = 0; k < 80; k++) {
    std::string text(k, 'x');
    // Both marks sit at a fixed distance from the end, the quote 18 bytes and the accented letter
    // 38, so their place relative to the unreadable page stays the same as k grows. The
    // replacement swaps two bytes for two and keeps the length at k.
    if (k > 20) text[k - 18] = '"';
    if (k > 40) text.replace(k - 38, 2, "\xC3\xA9");
    const char *at = (const char *)page.at_end(text.c_str(), text.size() + 1);
    Doc d;
    arbitree_make_object(d.root());
    arbitree_add_string_to_object(d.root(), at, at);
    for (bool characters : {false, true}) {
      std::string want = "{" + escaped_reference(text, false) + ":" + escaped_reference(text, characters) + "}";
      EXPECT_EQ(d.write(characters ? JSON_CHARACTER_ESCAPES : 0), want) << k;
    }
  }
}

// Reads in binary so that the bytes arrive unchanged. A file that cannot be opened comes back as
// an empty string, not as an error.
std::string read_file(const std::string &name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The reader is lenient on purpose; each of these rejected-by-the-standard
// texts is accepted by one of its rules.
const std::map<std::string, const char *> kLenient = {
    {"n_array_extra_comma.json", "trailing comma"},
    {"n_array_number_and_comma.json", "trailing comma"},
    {"n_object_trailing_comma.json", "trailing comma"},
    {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json", "trailing comma; bytes copied unchecked"},
    {"n_multidigit_number_then_00.json", "the text ends at its first NUL"},
    {"n_number_-01.json", "integers read as %lld: leading zeros"},
    {"n_number_neg_int_starting_with_zero.json", "integers read as %lld: leading zeros"},
    {"n_number_with_leading_zero.json", "integers read as %lld: leading zeros"},
    {"n_number_-2..json", "other numbers read as %lg"},
    {"n_number_-NaN.json", "other numbers read as %lg"},
    {"n_number_0.e1.json", "other numbers read as %lg"},
    {"n_number_2.e+3.json", "other numbers read as %lg"},
    {"n_number_2.e-3.json", "other numbers read as %lg"},
    {"n_number_2.e3.json", "other numbers read as %lg"},
    {"n_number_hex_1_digit.json", "other numbers read as %lg"},
    {"n_number_hex_2_digits.json", "other numbers read as %lg"},
    {"n_number_minus_infinity.json", "other numbers read as %lg"},
    {"n_number_neg_real_without_int_part.json", "other numbers read as %lg"},
    {"n_number_real_without_fractional_part.json", "other numbers read as %lg"},
    {"n_string_escape_x.json", "\\x escapes"},
    {"n_string_escaped_ctrl_char_tab.json", "unlisted escapes stand for themselves"},
    {"n_string_escaped_emoji.json", "unlisted escapes stand for themselves"},
    {"n_string_invalid_backslash_esc.json", "unlisted escapes stand for themselves"},
    {"n_string_invalid_utf8_after_escape.json", "unlisted escapes stand for themselves"},
    {"n_string_unicode_CapitalU.json", "unlisted escapes stand for themselves"},
    {"n_string_unescaped_newline.json", "unescaped characters inside strings"},
    {"n_string_unescaped_tab.json", "unescaped characters inside strings"},
};

// The first letter of a file name states the expected outcome: 'y' must be accepted and 'n'
// rejected, apart from the names in kLenient. Files with another first letter may go either way,
// but must still be parsed without crashing.
TEST(JsonReader, PublicTestSuite) {
  QZ_TESTDATA_OR_SKIP(dir, "json/test_parsing");
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strstr(e->d_name, ".json")) names.push_back(e->d_name);
  closedir(d);
  // Keeps a wrong or half-filled directory from passing with hardly anything checked.
  ASSERT_GT(names.size(), 300u);
  std::set<std::string> accepted_n;
  for (const auto &name : names) {
    std::string text = read_file(dir + "/" + name);
    Doc doc;
    testing::internal::CaptureStderr();
    error_code e = arbitree_from_json(&doc.tree, text.c_str());
    testing::internal::GetCapturedStderr();
    if (e == ERROR_SUCCESS) {  // whatever was read can be written back
      size_t length;
      EXPECT_EQ(arbitree_get_json_length(doc.root(), &length, JSON_INDENT | JSON_CHARACTER_ESCAPES), ERROR_SUCCESS);
    }
    if (name[0] == 'y') {
      EXPECT_EQ(e, ERROR_SUCCESS) << name;
    }
    if (name[0] == 'n' && e == ERROR_SUCCESS) accepted_n.insert(name);
  }
  // The two loops require kLenient to match the accepted 'n' files exactly. Making the reader
  // looser or stricter therefore means editing the list, with the rule that explains each entry.
  for (const auto &name : accepted_n) EXPECT_TRUE(kLenient.count(name)) << "accepted: " << name;
  for (const auto &[name, rule] : kLenient) EXPECT_TRUE(accepted_n.count(name)) << "now rejected: " << name;
}

}  // namespace

namespace {

// Random documents written by Python's json module: our reader takes its
// ASCII-escaped form, and our writer must give back Python's own output.
TEST(JsonWriter, MatchesPythonJson) {
  // Each output line has three fields: escaped source, compact form and indented form, in hex
  // because the documents contain spaces and line breaks. The generator stays where both writers
  // agree: the floats fit six significant digits, integers fit a signed 64-bit range, no text
  // contains NUL, and a counter after each name prevents duplicates, which a Python dict would
  // merge. The indented field is "-" if any container is empty.
  std::string script = R"(
import json, random
r = random.Random(3)
floats = [0.5, -2.25, 1.5, 0.125, 1e-05, 1e+20, -3.75e-07]
alphabet = [chr(c) for c in range(1, 32)] + ['"', '\\', '/', 'a', 'Z', ' ', '\x7f', '\u00e9', '\u20ac', '\U0001f600', '\u2028']
def text():
    return ''.join(r.choice(alphabet) for _ in range(r.randrange(0, 8)))
def value(depth):
    k = r.randrange(8 if depth < 4 else 5)
    if k == 0: return None
    if k == 1: return r.random() < 0.5
    if k == 2: return r.randrange(-2**63, 2**63)
    if k == 3: return r.choice(floats)
    if k == 4: return text()
    if k in (5, 6): return [value(depth + 1) for _ in range(r.randrange(0, 4))]
    return {text() + str(i): value(depth + 1) for i in range(r.randrange(0, 4))}
def has_empty(v):
    if isinstance(v, (list, dict)):
        if not v: return True
        return any(has_empty(x) for x in (v.values() if isinstance(v, dict) else v))
    return False
for _ in range(300):
    v = value(0)
    src = json.dumps(v, ensure_ascii=True)
    compact = json.dumps(v, separators=(',', ':'), ensure_ascii=False)
    pretty = '-' if has_empty(v) else json.dumps(v, indent=2, ensure_ascii=False).encode().hex()
    print(src.encode().hex(), compact.encode().hex(), pretty)
)";
  auto lines = split_lines(python_output(script));
  ASSERT_EQ(lines.size(), 300u);
  int pretty_checked = 0;
  for (const auto &line : lines) {
    std::istringstream in(line);
    std::string src, compact, pretty;
    in >> src >> compact >> pretty;
    Doc d;
    ASSERT_EQ(arbitree_from_json(&d.tree, from_hex(src).c_str()), ERROR_SUCCESS) << from_hex(src);
    // Both modes must give the same text, because these strings contain only valid characters and
    // nothing needs replacing.
    EXPECT_EQ(d.write(), from_hex(compact)) << from_hex(src);
    EXPECT_EQ(d.write(JSON_CHARACTER_ESCAPES), from_hex(compact)) << from_hex(src);
    if (pretty != "-") {
      EXPECT_EQ(d.write(JSON_INDENT), from_hex(pretty)) << from_hex(src);
      pretty_checked++;
    }
  }
  // Fails if the "-" marker ever excludes so many documents that the indented form is hardly
  // compared.
  EXPECT_GT(pretty_checked, 50);
}

}  // namespace

namespace {

// Mutated documents: the reader never crashes, and whatever it accepts is
// written as text that reads back; after one more pass ("-0" and "2" become
// integers) the text no longer changes.
TEST(JsonReader, MutatedInputsRoundTrip) {
  // The first seed is standard JSON. The second leans on the reader's leniency, with \x41, \q,
  // leading zeros and an exponent beyond the range of a double, so edits also land near those
  // rules.
  const char *seeds[] = {
      "{\"a\":[1,2.5,-3e4,true,false,null],\"b\":{\"c\":\"x\\u00e9\\ud83d\\ude00\\n\"},\"d\":[]}",
      "[{\"k\":\"v\"},[[[]]],\"\\x41\\q\",007,1e999,-0.0]",
  };
  const char alphabet[] = "{}[],:\"\\ \t\nux0123456789-+.eEtrufalsn\x01\xC3\xA9\xFF";
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int i = 0; i < 4000; i++) {
    std::string text = seeds[i % 2];
    int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits; k++) {
      // May equal the text's size: an insertion then appends, while deletion and replacement have
      // no byte to act on and do nothing.
      size_t at = rng() % (text.size() + 1);
      // The - 1 leaves out the literal's own NUL, which would end the text early for the reader.
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + (long)at, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    Doc d;
    testing::internal::CaptureStderr();
    error_code e = arbitree_from_json(&d.tree, text.c_str());
    testing::internal::GetCapturedStderr();
    // For a rejected text it is enough that the reader returned; only accepted ones go on to the
    // round trip.
    if (e != ERROR_SUCCESS) continue;
    accepted++;
    for (int options : {0, (int)JSON_CHARACTER_ESCAPES, (int)JSON_INDENT}) {
      // The comparison starts at the second text because the first may still change type: -0.0 is
      // written as "-0", which reads as an integer and is written as "0", and from there it stays
      // the same.
      std::string once = d.write(options);
      Doc again, third;
      ASSERT_EQ(arbitree_from_json(&again.tree, once.c_str()), ERROR_SUCCESS) << text << " -> " << once;
      std::string twice = again.write(options);
      ASSERT_EQ(arbitree_from_json(&third.tree, twice.c_str()), ERROR_SUCCESS) << twice;
      EXPECT_EQ(third.write(options), twice) << text;
    }
  }
  // Makes sure enough damaged texts still parse for the round trip to be exercised at all.
  EXPECT_GT(accepted, 100);
}

}  // namespace
