/*
 * Pins how reply bodies become documents or are refused, and the exact log lines left behind.
 * Tests that go through jsonDataToDocument include its clean-up and logging, while those that call
 * JsonDocument::read directly see the reader alone. Read values are mostly compared as compact
 * text from written, and log output as one string from lines_text, so a change of wording, level
 * or order fails a row.
 */
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

#include "tests/support/json_parsing_suite.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Level comes first: the rows below expect 0 from logInfo and 2 from logError.
std::string lines_text(const std::vector<UiLogLine> &lines) {
  std::string out;
  for (const UiLogLine &l : lines) out += std::to_string(l.level) + " " + l.tag + " " + l.function + " | " + l.message + "\n";
  return out;
}

// A read value's compact text, as the interface writes it.
std::string written(JsonView value) {
  // A one-element list lets a bare number take the same path as an object: 5 is written as [5],
  // and cutting the first and last character leaves 5. A failed write gives an empty text.
  JsonListBuilder list;
  list.add(value);
  std::string text = dataToJson(list).value_or("");
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
}

// The caller owns the document, so it can outlive the view returned here. A failed read is
// recorded but does not stop the test.
JsonObjectView readObject(JsonDocument *d, const std::string &text) {
  std::string error;
  EXPECT_TRUE(d->read(text, false, &error)) << text << ": " << error;
  return d->root().object();
}

TEST(JsonConversion, RepliesToDocumentsWithTheirLines) {
  const std::string fn = "HTTP jsonDataToDictionary(_:action:) | ";
  const std::string cleaning = "0 " + fn + "Got invalid UTF8 in JSON. Attempting to clean.\n";
  std::string deep;
  // One bracket past the limit of 512. They are never closed, so the row also shows that depth is
  // reported ahead of the missing end.
  for (int i = 0; i < 513; i++) deep += "[";
  // Without a dict the reply must be refused. Bodies holding a NUL need an explicit length, as a
  // plain literal would end there: 8 bytes of object, the NUL and 4 of junk make 13.
  struct Row {
    const char *what;
    std::string body;
    std::optional<std::string> dict;  // compact JSON of the result
    std::string lines;                // level, tag, function | message
  } rows[] = {
      {"an object", R"({"a": 1})", R"({"a":1})", ""},
      {"nested values and big ids", R"({"id": 9223372036854775807, "n": -1, "x": [true, null, 1.5], "o": {}})",
       R"({"id":9223372036854775807,"n":-1,"x":[true,null,1.5],"o":{}})", ""},
      {"a string", R"("ok")", std::nullopt, "0 " + fn + "act: Unexpected string response (ok)\n"},
      {"null", "null", std::nullopt, ""},
      {"an array", "[1, 2]", std::nullopt, "2 " + fn + "act: Unexpected response type array!!\n"},
      {"a number", "5", std::nullopt, "2 " + fn + "act: Unexpected response type number!!\n"},
      {"a boolean", "true", std::nullopt, "2 " + fn + "act: Unexpected response type boolean!!\n"},
      {"a lone 0xFF in a string", "{\"a\": \"x\xFFy\"}", R"({"a":"xy"})",
       cleaning + "0 " + fn + "Successfully deserialised JSON with invalid UTF8\n"},
      {"a truncated sequence and a well-formed U+FFFD", "{\"a\": \"\xE2\x82-\xEF\xBF\xBD\"}", R"({"a":"-"})",
       cleaning + "0 " + fn + "Successfully deserialised JSON with invalid UTF8\n"},
      {"a missing brace", R"({"a": 1)", std::nullopt,
       cleaning + "2 " + fn + "Couldn't deserialise JSON: The data couldn't be read because it isn't in the correct format.\n"},
      {"an empty body", "", std::nullopt,
       cleaning + "2 " + fn + "Couldn't deserialise JSON: The data couldn't be read because it isn't in the correct format.\n"},
      {"a NUL after a whole object", std::string("{\"a\": 2}\0junk", 13), R"({"a":2})",
       cleaning + "0 " + fn + "Successfully deserialised JSON with invalid UTF8\n"},
      {"a NUL inside a string", std::string("{\"a\": \"x\0y\"}", 12), std::nullopt,
       cleaning + "2 " + fn + "Couldn't deserialise JSON: The data couldn't be read because it isn't in the correct format.\n"},
      {"a fragment after cleaning", "\"a\xFF\"", std::nullopt,
       cleaning + "2 " + fn +
           "Couldn't deserialise JSON: JSON text did not start with array or object and option to allow fragments not set.\n"},
      {"nesting past 512 levels", deep, std::nullopt,
       cleaning + "2 " + fn + "Couldn't deserialise JSON: Nesting deeper than 512 levels\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    UiLogCapture log;
    std::optional<JsonDocument> got = jsonDataToDocument(r.body, "act");
    // Stops on a mismatch, as the next check dereferences r.dict whenever a document came back.
    ASSERT_EQ(got.has_value(), r.dict.has_value());
    if (got) {
      EXPECT_EQ(written(got->root()), *r.dict);
    }
    // The whole output is compared, so a row with empty lines demands silence.
    EXPECT_EQ(lines_text(log.lines()), r.lines);
  }
}

TEST(JsonConversion, ReadsTheParsingSuiteAsPythonDoes) {
  QZ_TESTDATA_OR_SKIP(dir, "json/test_parsing");
  expect_json_parsing_suite(dir, [](const std::string &text, std::string *out, std::string *why) {
    JsonDocument d;
    // Fragments are allowed and no clean-up is tried, so ill-formed text counts as refused.
    if (!d.read(text, true, why)) return false;
    *out = written(d.root());
    return true;
  });
}

// Whole numbers read exactly across the whole 64-bit range of either sign,
// so an id past 2^63 is the id sent, not the double nearest to it; past
// 64 bits no integer field takes them.
TEST(JsonConversion, WholeNumbersReadExactlyToTheEdgesOf64Bits) {
  // The last text rounds to 2^64 as a double, so the range check refuses it, not its lost
  // fraction.
  struct Row {
    const char *text;
    std::optional<int64_t> signedValue;
    std::optional<uint64_t> unsignedValue;
  } rows[] = {
      {"9223372036854775807", INT64_MAX, uint64_t{INT64_MAX}},
      {"9223372036854775808", std::nullopt, uint64_t{INT64_MAX} + 1},
      {"9223372036854775809", std::nullopt, uint64_t{INT64_MAX} + 2},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551615.5", std::nullopt, std::nullopt},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // Wrapped in an object because jsonDataToDocument returns nothing for a bare number.
    std::optional<JsonDocument> got = jsonDataToDocument(std::string("{\"id\":") + r.text + "}", "act");
    ASSERT_TRUE(got);
    JsonView id = got->root().object().find("id");
    EXPECT_EQ(jsonInt64(id), r.signedValue);
    EXPECT_EQ(jsonUInt64(id), r.unsignedValue);
    if (r.unsignedValue) {
      EXPECT_EQ(written(id), r.text);
    }
  }
}

// A key repeated anywhere, of any length, keeps its last value at its
// first place, and keys that differ in a single byte stay apart.
TEST(JsonConversion, ARepeatedKeyKeepsItsLastValueWhateverItsLength) {
  JsonDocument d;
  auto read = [&d](const std::string &text) { return readObject(&d, text); };
  // For length 3 and at 1 the text is {"abc":1,"aZc":2,"abc":3}: two members remain, abc first
  // with 3, then aZc with 2. The capital Z cannot occur in key, so near always differs from it.
  for (size_t length = 1; length <= 24; length++) {
    std::string key;
    for (size_t i = 0; i < length; i++) key += static_cast<char>('a' + i % 26);
    for (size_t at = 0; at < length; at++) {
      std::string near = key;
      near[at] = 'Z';
      JsonObjectView o = read("{\"" + key + "\":1,\"" + near + "\":2,\"" + key + "\":3}");
      // Must stop the test on failure, since the next line dereferences begin().
      ASSERT_EQ(o.size(), 2u) << key << " " << near;
      EXPECT_EQ((*o.begin()).key, key);
      EXPECT_EQ(o.find(key).integer(), 3) << key;
      EXPECT_EQ(o.find(near).integer(), 2) << near;
    }
  }
  // The trailing comma is left for the repeated k7, which makes 41 members in the text but 40 in
  // the object.
  std::string many = "{";
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  JsonObjectView o = read(many + "\"k7\":-7}");
  EXPECT_EQ(o.size(), 40u);
  EXPECT_EQ(o.find("k7").integer(), -7);
  o = read(R"({"ab":1,"\u0061b":2})");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o.find("ab").integer(), 2);
}

}  // namespace
