/*
 * Tests reading, walking and describing JSON in place, along with the reader rules and list
 * decoding built on the views. Most tests parse a short text, take a view of its root and compare
 * compact strings that sum up many results at once, so a single mismatch shows the whole picture.
 * The document is kept in a local variable in those tests, because the views point into its tree.
 */
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "tests/support/ui_log_capture.h"

namespace {

using namespace std::string_literals;

// Returning the document by value is sound because its tree stays at one heap address while the
// owning pointer moves. Fragments are allowed, and a failed parse is reported with the text and
// the reason.
JsonDocument document(const std::string &text) {
  JsonDocument d;
  std::string error;
  EXPECT_TRUE(d.read(text, true, &error)) << text << ": " << error;
  return d;
}

template <class T>
std::string shown(const std::optional<T> &v) {
  // "-" stands for no value. Texts get quotes, so an empty one would still be visible, and truth
  // values go through to_string as 1 or 0.
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>)
    return "'" + *v + "'";
  else
    return std::to_string(*v);
}

// What every rule makes of one key: the optional readings, then the
// required rules that fail. Each failure names the key's problem and what
// the rule wanted.
std::string readings(const JsonViewReader &r, const std::string &key, const std::string &problem) {
  // names, wanted and the switch below share one order; a new rule needs an entry in all three and
  // a higher loop bound.
  static const char *const names[] = {"int64", "uint32", "uint64", "truth", "text", "object", "array"};
  static const char *const wanted[] = {"an integer", "an unsigned 32-bit integer", "an unsigned 64-bit integer",
                                       "a truth value", "a text", "a dictionary", "an array"};
  std::string out = shown(r.optionalInt64(key)) + " " + shown(r.optionalUInt32(key)) + " " +
                    shown(r.optionalUInt64(key)) + " " + shown(r.optionalTruth(key)) + " " +
                    shown(r.optionalText(key)) + " |";
  for (int rule = 0; rule < 7; rule++) {
    // A fresh copy for each rule, so that the failure looked at below was recorded by this rule
    // and not by one before it.
    JsonViewReader each = r;
    switch (rule) {
      // The returned values are ignored here; what counts is whether the reader recorded a
      // failure.
      case 0: each.int64(key); break;
      case 1: each.uint32(key); break;
      case 2: each.uint64(key); break;
      case 3: each.truth(key); break;
      case 4: each.text(key); break;
      case 5: each.object(key); break;
      default: each.array(key); break;
    }
    if (each.ok()) continue;
    out += std::string(" ") + names[rule];
    // A missing key has no value to describe, so its failure is the problem alone, without the ",
    // not ..." ending.
    bool missing = problem.rfind("missing ", 0) == 0;
    EXPECT_EQ(each.failure(), missing ? problem : problem + ", not " + wanted[rule]) << key;
  }
  return out;
}

// Every key by every rule: the optional readings, then the failure each
// required reading records.
TEST(JsonView, EveryRuleReadsEachKindOfValue) {
  // The numbers sit at the edges of the integer types: 4294967296 is 2^32, one too many for 32
  // unsigned bits, 18446744073709551615 is 2^64 - 1, and the negative one is -2^63. 3.0 must read
  // as the integer 3 while 2.5 must not, and 1 counts as a truth value while 2 does not.
  const std::string text =
      R"({"i":3,"f":3.0,"half":2.5,"neg":-1,"big":4294967296,"top":18446744073709551615,"min":-9223372036854775808,)"
      R"("huge":1e300,"t":true,"no":false,"one":1,"two":2,"s":"x\u0000y","long":"0123456789012345678901234567890123456789xyz",)"
      R"("z":null,"a":[1],"o":{"k":1}})";
  JsonDocument d = document(text);
  JsonObjectView view = d.root().object();
  // readings lists the five optional results, then after the bar the required rules that fail. In
  // the row for "long", the failure shows 40 characters of the quoted text, the opening quote and
  // 39 digits, before the dots. The row for "s" uses std::string literals, since a plain one would
  // end at the NUL.
  struct Row {
    const char *key;
    std::string readings, problem;
  } rows[] = {
      {"i", "3 3 3 - - | truth text object array", R"("i" is a number (3))"},
      {"f", "3 3 3 - - | truth text object array", R"("f" is a number (3))"},
      {"half", "- - - - - | int64 uint32 uint64 truth text object array", R"("half" is a number (2.5))"},
      {"neg", "-1 - - - - | uint32 uint64 truth text object array", R"("neg" is a number (-1))"},
      {"big", "4294967296 - 4294967296 - - | uint32 truth text object array", R"("big" is a number (4294967296))"},
      {"top", "- - 18446744073709551615 - - | int64 uint32 truth text object array",
       R"("top" is a number (18446744073709551615))"},
      {"min", "-9223372036854775808 - - - - | uint32 uint64 truth text object array",
       R"("min" is a number (-9223372036854775808))"},
      {"huge", "- - - - - | int64 uint32 uint64 truth text object array", R"("huge" is a number (1e+300))"},
      {"t", "- - - 1 - | int64 uint32 uint64 text object array", R"("t" is a boolean (true))"},
      {"no", "- - - 0 - | int64 uint32 uint64 text object array", R"("no" is a boolean (false))"},
      {"one", "1 1 1 1 - | text object array", R"("one" is a number (1))"},
      {"two", "2 2 2 - - | truth text object array", R"("two" is a number (2))"},
      {"s", "- - - - 'x\0y' | int64 uint32 uint64 truth object array"s, "\"s\" is a string (\"x\0y\")"s},
      {"long", "- - - - '0123456789012345678901234567890123456789xyz' | int64 uint32 uint64 truth object array",
       R"("long" is a string ("012345678901234567890123456789012345678...))"},
      {"z", "- - - - - | int64 uint32 uint64 truth text object array", R"("z" is a null (<null>))"},
      {"a", "- - - - - | int64 uint32 uint64 truth text object", R"("a" is an array)"},
      {"o", "- - - - - | int64 uint32 uint64 truth text array", R"("o" is a dictionary)"},
      {"missing", "- - - - - | int64 uint32 uint64 truth text object array", R"(missing "missing")"},
  };
  for (const Row &r : rows) EXPECT_EQ(readings(JsonViewReader(view), r.key, r.problem), r.readings) << r.key;
  // The length is given so that the NUL and the "y" after it are compared too.
  EXPECT_EQ(*JsonViewReader(view).optionalText("s"), std::string("x\0y", 3));
}

TEST(JsonView, ObjectsAndArraysReadInPlace) {
  // "b" comes twice, and one key ends in a NUL byte to show that keys are compared by length and
  // not as C strings.
  JsonDocument d = document(R"({"b":1,"a":[1,"x",{"k":null}],"k\u0000":2,"b":3,"e":{},"n":[]})");
  JsonObjectView o = d.root().object();
  ASSERT_TRUE(o);
  std::string keys;
  for (const JsonObjectView::Member &m : o) keys += std::string(m.key) + ",";
  // Eleven bytes, counting the NUL; "b" stands at its first place although its value is the later
  // one.
  EXPECT_EQ(keys, std::string("b,a,k\0,e,n,", 11));
  // Six members were written, and the repeated "b" leaves five.
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(*o.find("b").integer(), 3);  // a repeated key's last value
  EXPECT_EQ(*o.find(std::string_view("k\0", 2)).integer(), 2);
  // "k" is only the beginning of the stored key and must not match it.
  EXPECT_FALSE(o.find("k"));
  EXPECT_TRUE(o.find("e").object() && o.find("e").object().empty());
  EXPECT_TRUE(o.find("n").array() && o.find("n").array().empty());
  // A value of another kind, or none, gives a view that is false but can still be walked as empty.
  EXPECT_FALSE(o.find("a").object());
  EXPECT_FALSE(o.find("missing").array());
  EXPECT_TRUE(o.find("missing").array().empty());
  JsonArrayView a = o.find("a").array();
  ASSERT_EQ(a.size(), 3u);
  std::string kinds;
  for (JsonView v : a) kinds += jsonTypeName(v) + std::string(",");
  EXPECT_EQ(kinds, "number,string,dictionary,");
  // The cursor finds keys in their order at once, and wraps round for the rest.
  const arbitree_node *cursor = nullptr;
  // "a" and "e" lie ahead of the cursor, "b" needs the wrap, and "n" is the last member, which
  // sets the cursor back to null. The two absent keys then search the whole object in vain.
  for (const char *key : {"a", "e", "b", "n", "missing", "k"}) {
    JsonView in_order = o.find(key, &cursor);
    EXPECT_EQ(static_cast<bool>(in_order), static_cast<bool>(o.find(key))) << key;
  }
  EXPECT_FALSE(JsonDocument().root());
}

// The reading refuses, in these words, what is not strict JSON, and a
// fragment when fragments are not allowed.
TEST(JsonView, DocumentsRefuseWhatIsNotStrictJson) {
  // Spelled out here instead of shared with the reader, so a change to the wording fails the test.
  const std::string unreadable = "The data couldn't be read because it isn't in the correct format.";
  const std::string noFragment = "JSON text did not start with array or object and option to allow fragments not set.";
  // refusal applies when fragments are not allowed, refusalOfFragments when they are. The NUL row
  // passes 8 bytes, 7 of JSON and the NUL. 512 nested arrays are read, while a 513th opening
  // bracket is refused for its depth before the missing closing ones matter.
  struct Row {
    std::string text;
    std::string refusal, refusalOfFragments;  // empty: read
  } rows[] = {
      {"", unreadable, unreadable},
      {"[1,]", unreadable, unreadable},
      {std::string("{\"a\":1}\0", 8), unreadable + " (NUL byte)", unreadable + " (NUL byte)"},
      {"[\"\xFF\"]", unreadable + " (invalid UTF-8)", unreadable + " (invalid UTF-8)"},
      {std::string(513, '['), "Nesting deeper than 512 levels", "Nesting deeper than 512 levels"},
      {"\"fragment\"", noFragment, ""},
      {"7", noFragment, ""},
      {"{\"a\":01}", unreadable, unreadable},
      {std::string(512, '[') + std::string(512, ']'), "", ""},
  };
  for (const Row &r : rows) {
    for (bool fragments : {false, true}) {
      const std::string &refusal = fragments ? r.refusalOfFragments : r.refusal;
      // A new document for each case, so root() reflects this reading alone.
      JsonDocument d;
      std::string why;
      EXPECT_EQ(d.read(r.text, fragments, &why), refusal.empty()) << r.text;
      // For an accepted text the expected reason is empty, so read must leave the error string
      // alone on success.
      EXPECT_EQ(why, refusal) << r.text << " fragments " << fragments;
      EXPECT_EQ(static_cast<bool>(d.root()), refusal.empty()) << r.text;
    }
  }
}

// The forms log lines show: a text as it stands at the top, quoted with
// the five ambiguous characters escaped inside lists and dictionaries.
TEST(JsonView, ValuesShownInLogLines) {
  // "s" holds the five escaped characters and a slash, which must stay bare. "o" nests a list with
  // an empty dictionary, shown as [:], beside an empty list, shown as [].
  JsonDocument d = document(R"({"s":"a\"b\\c\nd\re\tf/","n":null,"f":0.1,"big":18446744073709551615,)"
                            R"("o":{"k\"":[1,"x",{}],"e":[],"t":true}})");
  JsonObjectView o = d.root().object();
  struct Row {
    const char *key;
    std::string shown, quoted;
  } rows[] = {
      {"s", "a\"b\\c\nd\re\tf/", R"("a\"b\\c\nd\re\tf/")"},
      {"n", "<null>", "<null>"},
      {"f", "0.1", "0.1"},
      {"big", "18446744073709551615", "18446744073709551615"},
      {"o", R"(["k\"": [1, "x", [:]], "e": [], "t": true])", R"(["k\"": [1, "x", [:]], "e": [], "t": true])"},
      {"missing", "<null>", "<null>"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(describeJson(o.find(r.key)), r.shown) << r.key;
    // Asking for quotes changes the row for "s" alone: numbers and null have none, and texts
    // inside "o" are quoted either way.
    EXPECT_EQ(describeJson(o.find(r.key), true), r.quoted) << r.key;
  }
}

// A list's objects decode one by one: a bad one is dropped with one line,
// what is no object is passed over.
TEST(JsonView, ElementsDecodeOneByOne) {
  // One good object, a bare number, an object whose id has the wrong type, and another good
  // object.
  JsonDocument d = document(R"({"list":[{"id":1},7,{"id":"x"},{"id":3}]})");
  // Created before the decoding, so that the line logged there is captured.
  UiLogCapture log;
  std::vector<int64_t> ids = decodeElements<int64_t>(
      d.root().object().find("list").array(), "list", "TEST", "test()", [](JsonObjectView o, std::string *why) {
        JsonViewReader r(o);
        int64_t id = r.int64("id");
        *why = r.failure();
        // The value alone cannot tell success from failure, so ok() decides; an empty result drops
        // the element, with *why as the reason in the log.
        return r.ok() ? std::optional<int64_t>(id) : std::nullopt;
      });
  std::string out;
  for (int64_t id : ids) out += std::to_string(id) + ",";
  for (const UiLogLine &l : log.lines()) out += " " + l.message;
  // Ids and log lines are joined, so an extra line for the 7 would fail here. The dropped element
  // is number 2 because counting starts at 0 and includes the 7 passed over.
  EXPECT_EQ(out, "1,3, Dropped element 2 of \"list\": \"id\" is a string (\"x\"), not an integer");
}

}  // namespace
