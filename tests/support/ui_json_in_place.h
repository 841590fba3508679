#pragma once
// The core's JSON as the interface reads it, for tests: an object's text
// read strictly in place, and a copy of such an object with the value at a
// path replaced, added or dropped, written by the interface's builder and
// read back, so that a case can say "this reply with this key changed".

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

// An object read strictly from its text, or from the text of a builder or
// of another object; a decoder reads it in place. Copies are deep.
struct InPlaceReply {
  explicit InPlaceReply(std::string_view text) {
    std::string error;
    EXPECT_TRUE(document.read(text, false, &error)) << error << ": " << text;
    EXPECT_TRUE(document.root().object()) << text;
  }
  explicit InPlaceReply(const JsonBuilder &built) : InPlaceReply(written(built)) {}
  explicit InPlaceReply(JsonObjectView object) : InPlaceReply(copied(object)) {}
  InPlaceReply(const InPlaceReply &other) : InPlaceReply(other.object()) {}
  InPlaceReply(InPlaceReply &&) = default;
  InPlaceReply &operator=(InPlaceReply &&) = default;

  operator JsonObjectView() const { return document.root().object(); }
  JsonObjectView object() const { return document.root().object(); }
  JsonView root() const { return document.root(); }
  JsonDocument document;

 private:
  static std::string written(const JsonBuilder &built) {
    std::string text, error;
    EXPECT_TRUE(built.write(&text, &error)) << error;
    return text;
  }
  static JsonBuilder copied(JsonObjectView object) {
    JsonBuilder out;
    for (const JsonMember &m : object) out.set(m.key, m.value);
    return out;
  }
};

// One JSON value that a case puts in place of another: a scalar, or any
// value given as JSON text (jsonText).
class ReplyValue {
 public:
  ReplyValue(std::nullptr_t) { held_.add(nullptr); }
  ReplyValue(bool b) { held_.add(b); }
  ReplyValue(int i) { held_.add(i); }
  ReplyValue(long i) { held_.add(i); }
  ReplyValue(long long i) { held_.add(i); }
  ReplyValue(unsigned long u) { held_.add(u); }
  ReplyValue(unsigned long long u) { held_.add(u); }
  ReplyValue(double d) { held_.add(d); }
  ReplyValue(const char *text) { held_.add(text); }
  ReplyValue(const std::string &text) { held_.add(text); }
  explicit ReplyValue(JsonView value) { held_.add(value); }

  JsonView view() const { return *held_.elements().begin(); }
  // The value's JSON text, for the message of a failing case.
  std::string text() const {
    std::string out, error;
    if (!held_.write(&out, &error)) return error;
    return out.substr(1, out.size() - 2);
  }

 private:
  JsonListBuilder held_;
};

// Any JSON value from its text: "[3, 7]", "{}", "18446744073709551615".
inline ReplyValue jsonText(std::string_view text) {
  JsonDocument read;
  std::string error;
  EXPECT_TRUE(read.read(text, true, &error)) << error << ": " << text;
  return read.root() ? ReplyValue(read.root()) : ReplyValue(nullptr);
}

// Keys of objects and indexes of arrays, from the top.
using JsonPath = std::vector<std::string>;

namespace json_in_place_detail {

void copyChanged(JsonObjectWriter out, JsonObjectView in, const JsonPath &path, size_t at,
                 const std::optional<ReplyValue> &replacement);
void copyChanged(JsonArrayWriter out, JsonArrayView in, const JsonPath &path, size_t at,
                 const std::optional<ReplyValue> &replacement);

// The value the path goes on through, copied into the place the writers
// make, changed further down.
template <class NewObject, class NewArray>
void descend(JsonView value, NewObject newObject, NewArray newArray, const JsonPath &path, size_t at,
             const std::optional<ReplyValue> &replacement) {
  if (value.object()) copyChanged(newObject(), value.object(), path, at, replacement);
  else if (value.array()) copyChanged(newArray(), value.array(), path, at, replacement);
  else ADD_FAILURE() << "\"" << path[at - 1] << "\" holds neither an object nor an array";
}

inline void copyChanged(JsonObjectWriter out, JsonObjectView in, const JsonPath &path, size_t at,
                        const std::optional<ReplyValue> &replacement) {
  bool last = at + 1 == path.size(), found = false;
  for (const JsonMember &m : in) {
    if (m.key != path[at]) {
      out.set(m.key, m.value);
      continue;
    }
    found = true;
    if (!last)
      descend(m.value, [&] { return out.object(m.key); }, [&] { return out.array(m.key); }, path, at + 1, replacement);
    else if (replacement)
      out.set(m.key, replacement->view());
  }
  if (!found && last && replacement) out.set(path[at], replacement->view());
  else if (!found && !last) ADD_FAILURE() << "no \"" << path[at] << "\" on the path";
}

inline void copyChanged(JsonArrayWriter out, JsonArrayView in, const JsonPath &path, size_t at,
                        const std::optional<ReplyValue> &replacement) {
  size_t index = std::stoul(path[at]), i = 0;
  for (JsonView element : in) {
    if (i++ != index) out.add(element);
    else if (at + 1 < path.size())
      descend(element, [&] { return out.addObject(); }, [&] { return out.addArray(); }, path, at + 1, replacement);
    else if (replacement)
      out.add(replacement->view());
  }
  if (index >= i) ADD_FAILURE() << "no element " << index << " on the path";
}

}  // namespace json_in_place_detail

// The object with the value at the path replaced, added as the last key of
// its object, or dropped when there is no replacement.
inline InPlaceReply changedReply(JsonObjectView reply, const JsonPath &path,
                                 const std::optional<ReplyValue> &replacement) {
  JsonBuilder out;
  json_in_place_detail::copyChanged(out, reply, path, 0, replacement);
  return InPlaceReply(out);
}
