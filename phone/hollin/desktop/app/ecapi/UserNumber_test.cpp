// Number objects as the core writes them, and every way one can be wrong.
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "tests/support/ui_log_capture.h"

namespace {

// EXPECT, not ASSERT, since a gtest ASSERT can't be used in a function that returns a value;
// unreadable text is reported and the test goes on.
JsonDocument parsed(const std::string &text) {
  JsonDocument v;
  std::string error;
  EXPECT_TRUE(v.read(text, true, &error)) << text << ": " << error;
  return v;
}

// Seven keys, three of which ("contact_type", "evsip_type", "contact_id") have no field in
// UserNumber, so their survival shows that the whole object was kept.
const char whole[] =
    R"({"type":1,"number":"2001","contact_type":20,"evsip_type":3,"label":"work","display_number":"20 01","contact_id":7})";

TEST(UserNumber, ACoreNumberDecodesAndKeepsItsWholeObjectForDialling) {
  UiLogCapture log;
  JsonDocument v = parsed(whole);
  std::optional<UserNumber> n = UserNumber::parse(v.root());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, ECAPI_CONTACT_NUMBER_TYPE_INTERNAL);
  EXPECT_EQ(n->number, "2001");
  EXPECT_EQ(n->label, "work");
  EXPECT_EQ(n->displayNumber, "20 01");
  ASSERT_TRUE(n->json);
  EXPECT_EQ(n->json->members().size(), 7u);
  // Sent back unchanged: the same text, key order included.
  EXPECT_EQ(dataToJson(*n->json), std::optional<std::string>(whole));
  UserNumber copy = *n;
  // Compares the pointers, not the contents: the copy must share the same object.
  EXPECT_EQ(copy.json, n->json);
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{});
}

TEST(UserNumber, TypeAndTextsByTheTypeRules) {
  // Each row gives the text, whether it decodes and the expected type, which is not looked at for
  // failing rows. The rows pin the edges: 3.0 passes as a whole number but 2.5 does not,
  // 4294967295 fits 32 bits but 4294967296 does not, and an empty text passes where a null or
  // missing one fails.
  struct row {
    const char *json;
    bool decodes;
    uint32_t type;
  } rows[] = {
      {R"({"type":7,"number":"1","label":"","display_number":"1"})", true, 7},
      {R"({"type":3.0,"number":"1","label":"","display_number":"1"})", true, 3},
      {R"({"type":4294967295,"number":"1","label":"","display_number":"1"})", true, 4294967295u},
      {R"({"type":0,"number":"","label":"","display_number":""})", true, 0},
      {R"({"type":-1,"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":2.5,"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":4294967296,"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":"3","number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":true,"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":null,"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"number":"1","label":"","display_number":"1"})", false, 0},
      {R"({"type":1,"label":"","display_number":"1"})", false, 0},
      {R"({"type":1,"number":"1","display_number":"1"})", false, 0},
      {R"({"type":1,"number":"1","label":null,"display_number":"1"})", false, 0},
      {R"({"type":1,"number":1,"label":"","display_number":"1"})", false, 0},
      {R"({"type":1,"number":"1","label":"","display_number":false})", false, 0},
      {R"("2001")", false, 0},
      {R"(2001)", false, 0},
      {R"(null)", false, 0},
      {R"([])", false, 0},
  };
  for (const row &r : rows) {
    // A new capture for each row, so the line count below belongs to that row alone.
    UiLogCapture log;
    JsonDocument v = parsed(r.json);
    std::optional<UserNumber> n = UserNumber::parse(v.root());
    EXPECT_EQ(n.has_value(), r.decodes) << r.json;
    std::vector<UiLogLine> lines = log.lines();
    if (r.decodes) {
      EXPECT_EQ(n->type, r.type) << r.json;
      EXPECT_TRUE(lines.empty()) << r.json;
    } else {
      // ASSERT here, because the checks below index the first line and must not run on an empty
      // list.
      ASSERT_EQ(lines.size(), 1u) << r.json;
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].tag, "VIEW");
      EXPECT_EQ(lines[0].function, "parse(json:)");
      // rfind with position 0 can match only at the start, so this tests the prefix; the reason
      // inside the parentheses is left open.
      EXPECT_EQ(lines[0].message.rfind("ERROR: Failed to decode UserNumber (", 0), 0u) << lines[0].message;
      EXPECT_EQ(lines[0].message.back(), ')');
    }
  }
}

TEST(UserNumber, ListsKeepTheGoodNumbersInOrder) {
  UiLogCapture log;
  JsonDocument list = parsed(R"([{"type":1,"number":"1","label":"a","display_number":"1"},
                              {"type":1,"number":"2","display_number":"2"}, 5,
                              {"type":5,"number":"3","label":"c","display_number":"3"}])");
  std::vector<UserNumber> numbers = UserNumber::parseArray(list.root());
  // Of four elements the second lacks "label" and the third is a bare 5, so the first and fourth
  // remain, at indexes 0 and 1.
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[0].number, "1");
  EXPECT_EQ(numbers[1].number, "3");
  // One line for each dropped element.
  EXPECT_EQ(log.lines().size(), 2u);
  log.clear();
  // None of these is an array, so no element reaches parse and nothing is logged.
  for (const char *nothing : {"null", "{}", "\"x\"", "7"}) {
    JsonDocument v = parsed(nothing);
    EXPECT_TRUE(UserNumber::parseArray(v.root()).empty()) << nothing;
  }
  EXPECT_TRUE(UserNumber::parseArray(JsonView()).empty());
  // An absent value is silent, unlike the JSON null in the table above, which costs a log line.
  EXPECT_FALSE(UserNumber::parse(JsonView()));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
