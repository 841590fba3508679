/*
 * Runs JSON texts through arbitree_from_json_length and compares the resulting tree, or the error
 * kind and byte offset, with what is expected. A Tree owns one arbitree and the failure record its
 * last read filled in. After a successful read, exact turns the nodes back into text for
 * comparison, while write goes through the library's own writer. The tests cover accepted and
 * refused texts, the reading without JSON_STRICT, the log line, repeated keys, the links left
 * after a merge, and a directory of suite texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "tests/support/json_parsing_suite.h"

namespace {

struct Tree {
  Tree() { arbitree_init_dynamic(&tree, 1024); }
  ~Tree() { arbitree_destroy(&tree); }
  // A copy would have its destructor destroy the same arbitree a second time.
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  error_code read(const std::string &text, int options = JSON_STRICT) {
    // The size is passed along, so a NUL inside the text reaches the reader. Because a failure
    // record is given, a refusal is not logged.
    return arbitree_from_json_length(&tree, text.data(), text.size(), options, &failure);
  }
  std::string write() {
    char *text = nullptr;
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't stand in a function
    // returning a string. The run goes on after a failure, hence the null check below.
    EXPECT_EQ(arbitree_to_json_dynamic(arbitree_get_root(&tree), &text, 1, 0), ERROR_SUCCESS);
    std::string s = text ? text : "";
    small_free(text);
    return s;
  }
  arbitree tree;
  json_failure failure{};
};

std::string quoted(const char *text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; i++) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for control bytes
    // and be escaped instead of copied.
    auto c = (unsigned char)text[i];
    // Holds the backslash, the u, four digits and the closing NUL: seven bytes.
    char escape[8];
    if (c < 0x20) {
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += (char)c;
  }
  return out + "\"";
}

// JSON text of a subtree with every double to 17 digits (".0" marks the
// whole ones) and every text whole, NULs included.
std::string exact(const arbitree_node *n) {
  size_t length;
  switch (arbitree_get_type(n)) {
    case ARBITREE_NULL: return "null";
    case ARBITREE_BOOLEAN: return arbitree_get_boolean(n) ? "true" : "false";
    case ARBITREE_INTEGER: return std::to_string(arbitree_get_integer(n));
    case ARBITREE_UNSIGNED: return std::to_string(arbitree_get_unsigned(n));
    case ARBITREE_FLOATING: {
      char number[40];
      snprintf(number, sizeof number, "%.17g", arbitree_get_floating(n));
      std::string s = number;
      // A point, an exponent or the n of nan and inf already tells the number from an integer.
      // 1.5e2 prints as 150 and becomes 150.0; negative zero becomes -0.0.
      return s.find_first_of(".en") == std::string::npos ? s + ".0" : s;
    }
    case ARBITREE_STRING: {
      const char *text = arbitree_get_string_bytes(n, &length);
      return quoted(text, length);
    }
    default: break;
  }
  bool object = arbitree_get_type(n) == ARBITREE_OBJECT;
  std::string out = object ? "{" : "[";
  arbitree_node *c = nullptr;
  while ((object ? arbitree_iterate_object(n, &c) : arbitree_iterate_array(n, &c)) == ERROR_SUCCESS) {
    // Only the opening bracket is there before the first child, so a length above 1 means that a
    // comma is due.
    if (out.size() > 1) out += ",";
    if (object) {
      const char *tag = arbitree_get_tag_bytes(c, &length);
      out += quoted(tag, length) + ":";
    }
    out += exact(c);
  }
  return out + (object ? "}" : "]");
}

std::string nested(int levels) { return std::string((size_t)levels, '[') + std::string((size_t)levels, ']'); }

// The number cases sit on the borders of the types: -9223372036854775808 has the magnitude 2^63,
// the largest that a negative integer may have, and one further is read as a double.
// 18446744073709551616 is 2^64, which overflows the unsigned magnitude and becomes a double too.
TEST(JsonStrictReader, AcceptedTexts) {
  struct {
    std::string in, out;
  } cases[] = {
      {" {\"a\" : [1, -0, 1.5e2, true, false, null], \"b\":{}}\r\n", R"({"a":[1,0,150.0,true,false,null],"b":{}})"},
      {"\"fragment\"", "\"fragment\""},
      {"[9223372036854775807, 9223372036854775808, 18446744073709551615]",
       "[9223372036854775807,9223372036854775808,18446744073709551615]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[-9223372036854775809, 18446744073709551616]", "[-9.2233720368547758e+18,1.8446744073709552e+19]"},
      {"[1e-400, -1e-400, 0.1, 123.456e-789]", "[0.0,-0.0,0.10000000000000001,0.0]"},
      {R"("caf\u00e9 \ud83d\ude00 \/ \" \\ \b\f\n\r\t")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 / \\\" \\\\ \\u0008\\u000c\\u000a\\u000d\\u0009\""},
      {"\"caf\xC3\xA9 \xF4\x8F\xBF\xBF\"", "\"caf\xC3\xA9 \xF4\x8F\xBF\xBF\""},
      // NULs from escapes are kept whole, in values and keys alike.
      {R"({"k\u0000a":"a\u0000b","k\u0000b":2})", R"({"k\u0000a":"a\u0000b","k\u0000b":2})"},
      // A repeated key keeps its last value at the place of the first.
      {R"({"a":1,"b":2,"a":{"c":[3]}})", R"({"a":{"c":[3]},"b":2})"},
      {R"({"a":1,"b":2,"b":3,"a":4,"b":5})", R"({"a":4,"b":5})"},
      {R"({"ab":1,"\u0061b":2})", R"({"ab":2})"},
      {nested(JSON_MAX_DEPTH), nested(JSON_MAX_DEPTH)},
  };
  for (const auto &c : cases) {
    Tree t;
    // Stops the test on a refusal, as there would be no finished tree for exact to walk.
    ASSERT_EQ(t.read(c.in), ERROR_SUCCESS) << c.in << " at " << t.failure.offset;
    EXPECT_EQ(exact(arbitree_get_root(&t.tree)), c.out) << c.in;
  }
  // exact prints signed and unsigned integers alike, so the change of type between 2^63-1 and 2^63
  // is checked on the nodes.
  Tree t;
  ASSERT_EQ(t.read("[9223372036854775807, 9223372036854775808]"), ERROR_SUCCESS);
  arbitree_node *below = nullptr, *above = nullptr;
  arbitree_index_in_array(arbitree_get_root(&t.tree), &below, 0);
  arbitree_index_in_array(arbitree_get_root(&t.tree), &above, 1);
  EXPECT_EQ(arbitree_get_type(below), ARBITREE_INTEGER);
  EXPECT_EQ(arbitree_get_type(above), ARBITREE_UNSIGNED);
}

TEST(JsonStrictReader, RejectedTextsNameTheirByte) {
  struct {
    // A std::string can be built with its length; from the bare literal, "[1]\0" would end at the
    // NUL and be an acceptable text of three bytes.
    std::string in;
    int32_t kind;
    // Counted from 0, usually the byte where reading can't go on: "01" stops at 1, since the zero
    // ends the number. A number out of range and a broken UTF-8 sequence are told at their first
    // byte, so "[1e400]" gives 1.
    size_t offset;
  } cases[] = {
      {"", JSON_FAILURE_SYNTAX, 0},
      {"  ", JSON_FAILURE_SYNTAX, 2},
      {"[1,]", JSON_FAILURE_SYNTAX, 3},
      {"{\"a\":1,}", JSON_FAILURE_SYNTAX, 7},
      {"{\"a\" 1}", JSON_FAILURE_SYNTAX, 5},
      {"{1:2}", JSON_FAILURE_SYNTAX, 1},
      {"[1 2]", JSON_FAILURE_SYNTAX, 3},
      {"[1", JSON_FAILURE_SYNTAX, 2},
      {"[1] x", JSON_FAILURE_SYNTAX, 4},
      {"01", JSON_FAILURE_SYNTAX, 1},
      {"-", JSON_FAILURE_SYNTAX, 1},
      {"1.", JSON_FAILURE_SYNTAX, 2},
      {"1e+", JSON_FAILURE_SYNTAX, 3},
      {".5", JSON_FAILURE_SYNTAX, 0},
      {"[1e400]", JSON_FAILURE_SYNTAX, 1},
      {"tru", JSON_FAILURE_SYNTAX, 0},
      {"\"abc", JSON_FAILURE_SYNTAX, 4},
      {"\"abc\\", JSON_FAILURE_SYNTAX, 5},
      {"\"\\x41\"", JSON_FAILURE_SYNTAX, 2},
      {"\"\\u12g4\"", JSON_FAILURE_SYNTAX, 5},
      {"\"\\ud83d\"", JSON_FAILURE_SYNTAX, 7},
      {"\"\\ude00\"", JSON_FAILURE_SYNTAX, 3},
      {"\"a\tb\"", JSON_FAILURE_SYNTAX, 2},
      {"\"a\xFF\"", JSON_FAILURE_UTF8, 2},
      {"\"\xC0\xAF\"", JSON_FAILURE_UTF8, 1},
      {"\"\xED\xA0\x80\"", JSON_FAILURE_UTF8, 1},
      {"\"\xF4\x90\x80\x80\"", JSON_FAILURE_UTF8, 1},
      {"\"\xE2\x82\"", JSON_FAILURE_UTF8, 1},
      // Faults are told in the order of the bytes.
      {"\"\\q\xFF\"", JSON_FAILURE_SYNTAX, 2},
      // A NUL is refused, not taken for the text's end.
      {std::string("[1]\0", 4), JSON_FAILURE_NUL, 3},
      {std::string("\"a\0b\"", 5), JSON_FAILURE_NUL, 2},
      {nested(JSON_MAX_DEPTH + 1), JSON_FAILURE_DEPTH, JSON_MAX_DEPTH},
  };
  for (const auto &c : cases) {
    Tree t;
    // Syntax, NUL, UTF-8 and depth failures share this code; the record's kind tells them apart.
    EXPECT_EQ(t.read(c.in), ERROR_SYNTAX) << c.in;
    EXPECT_EQ(t.failure.kind, c.kind) << c.in;
    EXPECT_EQ(t.failure.offset, c.offset) << c.in;
  }
}

// The counted form without the option reads as arbitree_from_json does,
// but a NUL within the bytes is refused; without a failure record the
// rejection is logged with its byte.
TEST(JsonStrictReader, CountedLenientReadingAndLogLines) {
  Tree t;
  // The strict reading would refuse this at byte 4, after the first zero.
  EXPECT_EQ(t.read("[1,007,]", 0), ERROR_SUCCESS);
  EXPECT_EQ(t.write(), "[1,7]");
  EXPECT_EQ(t.read(std::string("{\"a\":1}\0x", 9), 0), ERROR_SYNTAX);
  EXPECT_EQ(t.failure.kind, JSON_FAILURE_NUL);
  EXPECT_EQ(t.failure.offset, 7u);
  EXPECT_EQ(t.read("{\"a\":1}}", 0), ERROR_SYNTAX);
  EXPECT_EQ(t.failure.kind, JSON_FAILURE_SYNTAX);
  EXPECT_EQ(t.failure.offset, 6u);  // the lenient reading's own count
  // Capturing has to begin before the call, which logs only because its failure pointer is null.
  testing::internal::CaptureStderr();
  std::string text = "[1,]";
  EXPECT_EQ(arbitree_from_json_length(&t.tree, text.data(), text.size(), JSON_STRICT, nullptr), ERROR_SYNTAX);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("JSON parsing failure at byte 3: syntax error."), std::string::npos) << line;
}

// Small objects and large ones (told apart by a table) alike; keys that
// differ in one byte only stay apart.
TEST(JsonStrictReader, RepeatedKeysInObjectsOfAnySize) {
  // The repeated key makes one member more than count: 3 are compared pairwise, while 9, 10 and 41
  // go through the hash table. For 41 the table grows to 128 slots, too many for the local array,
  // and is allocated.
  for (int count : {2, 8, 9, 40}) {
    std::string text = "{", want = "{";
    for (int i = 0; i < count; i++) {
      std::string key = "\"" + std::string(20, 'k') + std::to_string(i) + "\":";
      text += key + std::to_string(i) + ",";
      // Key 1 is the one repeated below, so -1 is wanted at its first place. This needs a count of
      // at least 2.
      want += key + (i == 1 ? "-1" : std::to_string(i)) + (i + 1 < count ? "," : "}");
    }
    Tree t;
    ASSERT_EQ(t.read(text + "\"" + std::string(20, 'k') + "1\":-1}"), ERROR_SUCCESS) << text;
    EXPECT_EQ(exact(arbitree_get_root(&t.tree)), want);
  }
}

// Parent links stay right where a repeated key's container moved: the
// tree can be walked up from a child and edited.
TEST(JsonStrictReader, ARepeatedKeysContainerKeepsItsLinks) {
  Tree t;
  ASSERT_EQ(t.read(R"({"a":[1],"z":0,"a":[2,3]})"), ERROR_SUCCESS);
  arbitree_node *root = arbitree_get_root(&t.tree), *a = nullptr, *first = nullptr;
  ASSERT_EQ(arbitree_find_in_object(root, &a, "a"), ERROR_SUCCESS);
  ASSERT_EQ(arbitree_index_in_array(a, &first, 0), ERROR_SUCCESS);
  EXPECT_EQ(arbitree_get_parent(first), a);
  EXPECT_EQ(arbitree_get_parent(a), root);
  // The dropped member was the object's last, so the last link must have gone back to z for b to
  // follow it.
  ASSERT_EQ(arbitree_add_integer_to_object(root, "b", 4), ERROR_SUCCESS);
  EXPECT_EQ(t.write(), R"({"a":[2,3],"z":0,"b":4})");
}

TEST(JsonStrictReader, ReadsTheParsingSuiteAsPythonDoes) {
  QZ_TESTDATA_OR_SKIP(dir, "json/test_parsing");
  // The callback returns whether the text was read, with the reason in why if it was refused and
  // the tree's text in written if not.
  expect_json_parsing_suite(dir, [](const std::string &text, std::string *written, std::string *why) {
    Tree t;
    if (t.read(text) != ERROR_SUCCESS) {
      *why = "refused at byte " + std::to_string(t.failure.offset);
      return false;
    }
    *written = exact(arbitree_get_root(&t.tree));
    return true;
  });
}

}  // namespace
