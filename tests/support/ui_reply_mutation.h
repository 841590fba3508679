#pragma once
// Shared by the tests of the user interface's reply records: a reply from
// JSON text, the golden replies the real core wrote, a short form of
// optionals, and a table of changes of a reply run through a decoder.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/ui_json_in_place.h"

inline InPlaceReply parsedReply(std::string_view text) { return InPlaceReply(text); }

// A reply the real core wrote, kept under the fixtures of the local API
// (for example "im/im_detail.json").
inline InPlaceReply goldenReply(const std::string &name) {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return parsedReply(text.str());
}

template <class T>
std::string shown(const std::optional<T> &v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
  else if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
  else return std::to_string(*v);
}

// One change of a reply and what its record then shows ("refused" when
// there is none).
struct ReplyMutation {
  JsonPath path;
  std::optional<ReplyValue> value;  // none: the key is dropped
  std::string expected;
};

// Where a case changed its reply, for its message.
inline std::string changeShown(const JsonPath &path, const std::optional<ReplyValue> &value) {
  std::string where;
  for (const auto &p : path) where += "/" + p;
  return where + " -> " + (value ? value->text() : std::string("dropped"));
}

// Runs the table over the reply with the decoder and the record's view.
template <class Decode, class Show>
void checkMutations(JsonObjectView reply, const std::vector<ReplyMutation> &rows, Decode decode, Show show) {
  for (const ReplyMutation &m : rows) {
    std::string why;
    InPlaceReply changed = changedReply(reply, m.path, m.value);
    auto record = decode(changed, &why);
    EXPECT_EQ(record ? show(*record) : std::string("refused"), m.expected) << changeShown(m.path, m.value) << " " << why;
  }
}
