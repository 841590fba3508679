#pragma once
// Shared by the tests of the user interface's reply records: a reply from
// JSON text, a reply with one key at a path changed or dropped, a short
// form of optionals, a table of such changes run through a decoder, and
// the golden replies the real core wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "tests/support/ui_json_in_place.h"

inline JsonObject parsedReply(const std::string &text) { return strictlyReadObject(text); }

// A reply the real core wrote, kept under the fixtures of the local API
// (for example "im/im_detail.json").
inline JsonObject goldenReply(const std::string &name) {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return parsedReply(text.str());
}

// The object with the key at the path (keys of objects, indexes of arrays)
// replaced, added, or dropped when there is no value.
inline JsonValue changedAt(const JsonValue &value, const std::vector<std::string> &path, size_t at,
                           const std::optional<JsonValue> &replacement) {
  if (const JsonArray *a = value.array()) {
    JsonArray out = *a;
    size_t i = std::stoul(path[at]);
    if (at + 1 < path.size()) out[i] = changedAt(out[i], path, at + 1, replacement);
    else if (replacement) out[i] = *replacement;
    else out.erase(out.begin() + static_cast<long>(i));
    return out;
  }
  JsonObject out;
  bool found = false;
  for (const auto &[k, v] : *value.object()) {
    if (k != path[at]) {
      out.append(k, v);
      continue;
    }
    found = true;
    if (at + 1 < path.size()) out.append(k, changedAt(v, path, at + 1, replacement));
    else if (replacement) out.append(k, *replacement);
  }
  if (!found && at + 1 == path.size() && replacement) out.append(path[at], *replacement);
  return out;
}

inline JsonObject changedReply(const JsonObject &reply, const std::vector<std::string> &path,
                               const std::optional<JsonValue> &replacement) {
  return changedAt(JsonValue(reply), path, 0, replacement).takeObject();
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
  std::vector<std::string> path;
  std::optional<JsonValue> value;  // none: the key is dropped
  std::string expected;
};

// The in-place decoder of a record that keeps a decoder of dictionaries
// beside it, as one function to hand on.
template <class Record>
auto inPlaceDecoder() {
  return [](const JsonObjectView &json, std::string *why) { return Record::decode(json, why); };
}

// Runs the table over the reply with the decoder and the record's view.
template <class Decode, class Show>
void checkMutations(const JsonObject &reply, const std::vector<ReplyMutation> &rows, Decode decode, Show show) {
  for (const ReplyMutation &m : rows) {
    std::string where;
    for (const auto &p : m.path) where += "/" + p;
    where += " -> " + (m.value ? describeJson(*m.value, true) : std::string("dropped"));
    std::string why;
    JsonObject changed = changedReply(reply, m.path, m.value);
    auto record = [&] {
      if constexpr (std::is_invocable_v<Decode, const JsonObjectView &, std::string *>) return decode(InPlaceReply(changed), &why);
      else return decode(changed, &why);
    }();
    EXPECT_EQ(record ? show(*record) : std::string("refused"), m.expected) << where << " " << why;
  }
}
