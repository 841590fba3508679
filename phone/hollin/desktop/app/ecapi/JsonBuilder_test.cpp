/*
 * Checks the builder's text from outside: Python's json module reads a document back for types,
 * numbers and escapes, exact strings pin key order and deep copies, and JsonDocument confirms the
 * nesting limit. A captured log shows that a spoiled document gives one error line when it is
 * turned into text, even with a good value set after the fault.
 */
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"

namespace {

// The fallback cannot be mistaken for JSON, so a failed write shows up as a mismatch instead of
// ending the test.
std::string text(const JsonBuilder &b) { return dataToJson(b).value_or("<unwritable>"); }

// Each member's type and its text as Python writes it again, then whether
// the last key reads back as it was set.
const char *const pythonReading = R"(
import json, sys
members = json.loads(sys.argv[1])
for v in members.values(): print(type(v).__name__, json.dumps(v))
print(list(members)[-1] == 'k"ey\x01')
)";

// Each value set under its own key and read back by Python's json module:
// its type and its text as Python writes it again.
TEST(JsonBuilder, ValuesReadByPythonWithExactTypesNumbersAndTexts) {
  // Source for the rows that copy a read value. The object holds a number, a text, null and an
  // empty object at several depths, and the id is the largest unsigned 64-bit integer, which a
  // double could not hold exactly.
  JsonDocument reply;
  std::string error;
  ASSERT_TRUE(reply.read(R"({"number":{"type":2,"digits":["1",2.5,null,{}]},"id":18446744073709551615})", false,
                         &error))
      << error;
  struct Row {
    const char *key;
    std::function<void(JsonObjectWriter &, const char *)> set;
    const char *python;  // type name and json.dumps of what Python reads
  } rows[] = {
      {"max_u", [](JsonObjectWriter &o, const char *k) { o.set(k, uint64_t{18446744073709551615u}); },
       "int 18446744073709551615"},
      {"min_i", [](JsonObjectWriter &o, const char *k) { o.set(k, int64_t{INT64_MIN}); }, "int -9223372036854775808"},
      {"u32", [](JsonObjectWriter &o, const char *k) { o.set(k, uint32_t{4294967295u}); }, "int 4294967295"},
      {"neg", [](JsonObjectWriter &o, const char *k) { o.set(k, -1); }, "int -1"},
      {"tenth", [](JsonObjectWriter &o, const char *k) { o.set(k, 0.1); }, "float 0.1"},
      {"whole", [](JsonObjectWriter &o, const char *k) { o.set(k, 2.0); }, "float 2.0"},
      {"tiny", [](JsonObjectWriter &o, const char *k) { o.set(k, 5e-324); }, "float 5e-324"},
      {"huge", [](JsonObjectWriter &o, const char *k) { o.set(k, -1.7976931348623157e308); },
       "float -1.7976931348623157e+308"},
      {"pi", [](JsonObjectWriter &o, const char *k) { o.set(k, 3.141592653589793); }, "float 3.141592653589793"},
      {"yes", [](JsonObjectWriter &o, const char *k) { o.set(k, true); }, "bool true"},
      {"none", [](JsonObjectWriter &o, const char *k) { o.set(k, nullptr); }, "NoneType null"},
      {"escapes", [](JsonObjectWriter &o, const char *k) { o.set(k, "q\" b\\ t\t n\n r\r s/"); },
       R"(str "q\" b\\ t\t n\n r\r s/")"},
      {"controls", [](JsonObjectWriter &o, const char *k) { o.set(k, "\x01\x08\x0c\x1f\x7f"); },
       R"(str "\u0001\b\f\u001f\u007f")"},
      {"nul", [](JsonObjectWriter &o, const char *k) { o.set(k, std::string("a\0b", 3)); }, R"(str "a\u0000b")"},
      {"unicode", [](JsonObjectWriter &o, const char *k) { o.set(k, "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"); },
       R"(str "caf\u00e9 \u2028 \ud83d\ude00")"},
      {"list", [](JsonObjectWriter &o, const char *k) { o.array(k).add(1).add("b").add(false).addObject(); },
       R"(list [1, "b", false, {}])"},
      {"nested", [](JsonObjectWriter &o, const char *k) { o.object(k).set("x", 1).object("y").array("z"); },
       R"(dict {"x": 1, "y": {"z": []}})"},
      {"copied", [&](JsonObjectWriter &o, const char *k) { o.set(k, reply.root().object().find("number")); },
       R"(dict {"type": 2, "digits": ["1", 2.5, null, {}]})"},
      {"copied_id", [&](JsonObjectWriter &o, const char *k) { o.set(k, reply.root().object().find("id")); },
       "int 18446744073709551615"},
      {"k\"ey\x01", [](JsonObjectWriter &o, const char *k) { o.set(k, 0); }, "int 0"},
  };
  JsonBuilder b;
  std::string expected;
  for (Row &r : rows) {
    // All rows go into one document; Python keeps the members in order, so the expected lines can
    // be joined in row order.
    r.set(b, r.key);
    expected += r.python + std::string("\n");
  }
  std::optional<std::string> body = dataToJson(b);
  ASSERT_TRUE(body);
  // The closing True answers the check of the last key, so the row with the quote and control
  // character in its key must stay last.
  EXPECT_EQ(python_output(pythonReading, {*body}), expected + "True\n") << *body;
}

TEST(JsonBuilder, ASetKeyKeepsItsPlaceAndCopiesAreDeep) {
  JsonBuilder b;
  b.set("action", "a").set("n", 1).object("o").set("x", 1);
  // A number becomes a text and an object a number, both in their old places; the object's x must
  // vanish with it.
  b.set("n", "two").set("o", 3).set("tail", true);
  EXPECT_EQ(text(b), R"({"action":"a","n":"two","o":3,"tail":true})");
  JsonBuilder copy = b;
  // Changes in the copy, both to an old key and to a new one, must not reach b.
  copy.set("action", "b").array("more").add(1);
  EXPECT_EQ(text(b), R"({"action":"a","n":"two","o":3,"tail":true})");
  EXPECT_EQ(text(copy), R"({"action":"b","n":"two","o":3,"tail":true,"more":[1]})");
  JsonBuilder outer;
  outer.set("inner", copy);
  b = outer;
  // Replaces the value in the source after the assignment; b must still hold the whole inner
  // object.
  outer.set("inner", 0);
  EXPECT_EQ(text(b), R"({"inner":{"action":"b","n":"two","o":3,"tail":true,"more":[1]}})");
  JsonListBuilder list;
  list.add(1).addObject().set("id", "7");
  EXPECT_EQ(dataToJson(list), R"([1,{"id":"7"}])");
}

TEST(JsonBuilder, AValueJsonCannotHoldSpoilsTheDocumentWithOneLine) {
  // The root and 511 arrays under it are as deep as the core's reader goes.
  auto deepestArray = [](JsonBuilder &b) {
    JsonArrayWriter a = b.array("v");
    // The array v is at level 2 and each turn adds one below it, 510 in all, so the one returned
    // is at level 512.
    for (int level = 2; level < 512; level++) a = a.addArray();
    return a;
  };
  JsonDocument deepest;
  std::string error;
  // Shows that 512 levels can be read on their own. Set under a key, the same value starts at
  // level 2 and its innermost array would be at 513, which is what the last row relies on.
  ASSERT_TRUE(deepest.read(std::string(512, '[') + std::string(512, ']'), false, &error)) << error;
  struct Row {
    const char *what;
    std::function<void(JsonBuilder &)> set;
    const char *why;
  } rows[] = {
      {"NaN", [](JsonBuilder &b) { b.array("v").add(std::nan("")); }, "Invalid number value (NaN) in JSON write"},
      {"infinity", [](JsonBuilder &b) { b.set("v", -INFINITY); }, "Invalid number value (infinite) in JSON write"},
      {"text that is not UTF-8", [](JsonBuilder &b) { b.set("v", "a\xFF"); }, "Invalid UTF-8 in a string value"},
      {"a surrogate's bytes", [](JsonBuilder &b) { b.object("o").set("v", "\xED\xA0\x80"); },
       "Invalid UTF-8 in a string value"},
      {"a key that is not UTF-8", [](JsonBuilder &b) { b.set("\xC3", 1); }, "Invalid UTF-8 in a key"},
      {"an array past the limit", [&](JsonBuilder &b) { deepestArray(b).addArray(); }, "Nesting deeper than 512 levels"},
      {"an object past the limit", [&](JsonBuilder &b) { deepestArray(b).add(1).addObject(); },
       "Nesting deeper than 512 levels"},
      {"a read value copied past the limit", [&](JsonBuilder &b) { b.set("v", deepest.root()); },
       "Nesting deeper than 512 levels"},
  };
  for (const Row &r : rows) {
    UiLogCapture log;
    JsonBuilder b;
    b.set("action", "x");
    r.set(b);
    // A good value after the bad one must not clear the failure.
    b.set("after", 1);
    EXPECT_FALSE(dataToJson(b)) << r.what;
    std::vector<UiLogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << r.what;
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].tag + " " + lines[0].function, "HTTP dataToJson");
    EXPECT_EQ(lines[0].message, std::string("Couldn't serialise JSON: ") + r.why) << r.what;
    // A copy carries the fault along.
    std::string out, why;
    EXPECT_FALSE(JsonBuilder(b).write(&out, &why)) << r.what;
    EXPECT_EQ(why, r.why);
  }
  JsonBuilder deep;
  // Right at the limit the text is written and read back; the number adds no level.
  deepestArray(deep).add(1);
  std::optional<std::string> body = dataToJson(deep);
  ASSERT_TRUE(body);
  JsonDocument back;
  EXPECT_TRUE(back.read(*body, false, &error)) << error;
}

}  // namespace
