#include "phone/hollin/desktop/app/ecapi/JsonView.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "tests/support/ui_log_capture.h"

namespace {

JsonDocument document(const std::string &text) {
  JsonDocument d;
  std::string error;
  EXPECT_TRUE(d.read(text, true, &error)) << text << ": " << error;
  return d;
}

template <class T>
std::string shown(const std::optional<T> &v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>)
    return "'" + *v + "'";
  else
    return std::to_string(*v);
}

// What every rule makes of one key, with the failure a required read records.
template <class Reader>
std::string readings(Reader r, const std::string &key) {
  std::string out = shown(r.optionalInt64(key)) + " " + shown(r.optionalUInt32(key)) + " " +
                    shown(r.optionalUInt64(key)) + " " + shown(r.optionalTruth(key)) + " " +
                    shown(r.optionalText(key));
  for (int rule = 0; rule < 7; rule++) {
    Reader each = r;
    switch (rule) {
      case 0: each.int64(key); break;
      case 1: each.uint32(key); break;
      case 2: each.uint64(key); break;
      case 3: each.truth(key); break;
      case 4: each.text(key); break;
      case 5: each.object(key); break;
      default: each.array(key); break;
    }
    out += " | " + each.failure();
  }
  return out;
}

// Read in place, every key by every rule reads as it does from the
// interface's values: the same numbers, truths and texts, and the same
// reasons in the same words.
TEST(JsonView, EveryRuleReadsAsFromValues) {
  const std::string text =
      R"({"i":3,"f":3.0,"half":2.5,"neg":-1,"big":4294967296,"top":18446744073709551615,"min":-9223372036854775808,)"
      R"("huge":1e300,"t":true,"no":false,"one":1,"two":2,"s":"x\u0000y","long":"0123456789012345678901234567890123456789xyz",)"
      R"("z":null,"a":[1],"o":{"k":1}})";
  std::optional<JsonObject> values = jsonDataToDictionary(text, "TEST");
  ASSERT_TRUE(values);
  JsonDocument d = document(text);
  JsonObjectView view = d.root().object();
  for (std::string key : {"i", "f", "half", "neg", "big", "top", "min", "huge", "t", "no", "one", "two", "s", "long", "z",
                          "a", "o", "missing"}) {
    EXPECT_EQ(readings(JsonViewReader(view), key), readings(JsonReader(*values), key)) << key;
  }
  EXPECT_EQ(readings(JsonViewReader(view), "min").substr(0, 22), "-9223372036854775808 -");
  EXPECT_EQ(*JsonViewReader(view).optionalText("s"), std::string("x\0y", 3));
}

TEST(JsonView, ObjectsAndArraysReadInPlace) {
  JsonDocument d = document(R"({"b":1,"a":[1,"x",{"k":null}],"k\u0000":2,"b":3,"e":{},"n":[]})");
  JsonObjectView o = d.root().object();
  ASSERT_TRUE(o);
  std::string keys;
  for (const JsonObjectView::Member &m : o) keys += std::string(m.key) + ",";
  EXPECT_EQ(keys, std::string("b,a,k\0,e,n,", 11));
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(*o.find("b").integer(), 3);  // a repeated key's last value
  EXPECT_EQ(*o.find(std::string_view("k\0", 2)).integer(), 2);
  EXPECT_FALSE(o.find("k"));
  EXPECT_TRUE(o.find("e").object() && o.find("e").object().empty());
  EXPECT_TRUE(o.find("n").array() && o.find("n").array().empty());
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
  for (const char *key : {"a", "e", "b", "n", "missing", "k"}) {
    JsonView in_order = o.find(key, &cursor);
    EXPECT_EQ(static_cast<bool>(in_order), static_cast<bool>(o.find(key))) << key;
  }
  EXPECT_FALSE(JsonDocument().root());
}

// The reading refuses what the interface's reader refuses, in its words.
TEST(JsonView, DocumentsRefuseAsTheValuesReaderDoes) {
  std::string deep(513, '[');
  for (const std::string &text : {std::string(""), std::string("[1,]"), std::string("{\"a\":1}\0", 8),
                                  std::string("[\"\xFF\"]"), deep, std::string("\"fragment\""), std::string("7"),
                                  std::string("{\"a\":01}")}) {
    for (bool fragments : {false, true}) {
      JsonValue value;
      std::string theirs, ours;
      bool read = parseJson(text, fragments, &value, &theirs);
      JsonDocument d;
      EXPECT_EQ(d.read(text, fragments, &ours), read) << text;
      EXPECT_EQ(ours, theirs) << text;
      EXPECT_EQ(static_cast<bool>(d.root()), read) << text;
    }
  }
}

// A list's bad element is dropped with the same line either way.
TEST(JsonView, ElementsDecodeAsFromValues) {
  const std::string text = R"({"list":[{"id":1},7,{"id":"x"},{"id":3}]})";
  auto lines = [](auto array, auto decode) {
    UiLogCapture log;
    std::vector<int64_t> ids = decodeElements<int64_t>(array, "list", "TEST", "test()", decode);
    std::string out;
    for (int64_t id : ids) out += std::to_string(id) + ",";
    for (const UiLogLine &l : log.lines()) out += " " + l.message;
    return out;
  };
  std::optional<JsonObject> values = jsonDataToDictionary(text, "TEST");
  ASSERT_TRUE(values);
  JsonDocument d = document(text);
  std::string fromValues = lines(*values->find("list")->array(), [](const JsonObject &o, std::string *why) {
    JsonReader r(o);
    int64_t id = r.int64("id");
    *why = r.failure();
    return r.ok() ? std::optional<int64_t>(id) : std::nullopt;
  });
  std::string inPlace = lines(d.root().object().find("list").array(), [](const JsonObjectView &o, std::string *why) {
    JsonViewReader r(o);
    int64_t id = r.int64("id");
    *why = r.failure();
    return r.ok() ? std::optional<int64_t>(id) : std::nullopt;
  });
  EXPECT_EQ(inPlace, fromValues);
  EXPECT_EQ(inPlace, "1,3, Dropped element 2 of \"list\": \"id\" is a string (\"x\"), not an integer");
}

}  // namespace
