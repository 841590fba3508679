#pragma once
// The core's JSON read in place: a JsonDocument owns the tree one reply was
// read into, and views of its values, objects and arrays point into it
// (valid while the document lives, cheap to copy). Texts are views of the
// tree's bytes; lists are walked, not indexed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

class JsonObjectView;
class JsonArrayView;

enum class JsonKind { null, boolean, integer, unsignedInteger, floating, string, array, object };

// One value, or none (a key that is missing).
class JsonView {
 public:
  JsonView() = default;
  explicit JsonView(const arbitree_node *node) : node_(node) {}
  explicit operator bool() const { return node_ != nullptr; }
  // Only for a present value.
  inline JsonKind kind() const;
  bool isNull() const { return is(ARBITREE_NULL); }
  // Each holds a value of its own kind only: a whole number that fits 64
  // signed bits is an integer, a larger one an unsigned integer.
  std::optional<bool> boolean() const {
    return is(ARBITREE_BOOLEAN) ? std::optional<bool>(node_->value.boolean != 0) : std::nullopt;
  }
  std::optional<int64_t> integer() const {
    return is(ARBITREE_INTEGER) ? std::optional<int64_t>(node_->value.integer) : std::nullopt;
  }
  std::optional<uint64_t> unsignedInteger() const {
    return is(ARBITREE_UNSIGNED) ? std::optional<uint64_t>(node_->value.unsigned_integer) : std::nullopt;
  }
  std::optional<double> floating() const {
    return is(ARBITREE_FLOATING) ? std::optional<double>(node_->value.floating) : std::nullopt;
  }
  std::optional<std::string_view> string() const {
    if (!is(ARBITREE_STRING)) return std::nullopt;
    size_t length;
    const char *text = arbitree_get_string_bytes(node_, &length);
    return std::string_view(text, length);
  }
  // A view that is no object (or array) when this is none.
  inline JsonObjectView object() const;
  inline JsonArrayView array() const;
  // The tree's node, for copying the value elsewhere.
  const arbitree_node *node() const { return node_; }

 private:
  bool is(int32_t type) const { return node_ && node_->type == type; }
  const arbitree_node *node_ = nullptr;
};

struct JsonMember {
  std::string_view key;
  JsonView value;
};
inline JsonMember jsonMemberAt(const arbitree_node *member) {
  size_t length;
  const char *tag = arbitree_get_tag_bytes(member, &length);
  return {std::string_view(tag, length), JsonView(member)};
}
inline JsonView jsonViewAt(const arbitree_node *node) { return JsonView(node); }

// Walks the children of an object or array.
template <class Item, Item (*itemAt)(const arbitree_node *)>
class JsonChildIterator {
 public:
  explicit JsonChildIterator(const arbitree_node *at) : at_(at) {}
  Item operator*() const { return itemAt(at_); }
  JsonChildIterator &operator++() {
    at_ = arbitree_at(at_->tree, at_->next);
    return *this;
  }
  bool operator==(const JsonChildIterator &other) const { return at_ == other.at_; }

 private:
  const arbitree_node *at_;
};

class JsonObjectView {
 public:
  using Member = JsonMember;
  using Iterator = JsonChildIterator<JsonMember, jsonMemberAt>;

  // No object: empty, and false.
  JsonObjectView() = default;
  explicit JsonObjectView(const arbitree_node *object) : object_(object) {}
  explicit operator bool() const { return object_ != nullptr; }
  JsonView find(std::string_view key) const;
  // The same, searching from *cursor on and wrapping round, and leaving
  // *cursor after the key found: readers that take keys in the order they
  // were written find each one at the first try.
  JsonView find(std::string_view key, const arbitree_node **cursor) const;
  bool contains(std::string_view key) const { return static_cast<bool>(find(key)); }
  bool empty() const { return begin() == end(); }
  size_t size() const;
  Iterator begin() const { return Iterator(object_ ? arbitree_at(object_->tree, object_->first) : nullptr); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  const arbitree_node *object_ = nullptr;
};

class JsonArrayView {
 public:
  using Iterator = JsonChildIterator<JsonView, jsonViewAt>;

  // No array: empty, and false.
  JsonArrayView() = default;
  explicit JsonArrayView(const arbitree_node *array) : array_(array) {}
  explicit operator bool() const { return array_ != nullptr; }
  bool empty() const { return begin() == end(); }
  size_t size() const;
  Iterator begin() const { return Iterator(array_ ? arbitree_at(array_->tree, array_->first) : nullptr); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  const arbitree_node *array_ = nullptr;
};

inline JsonKind JsonView::kind() const {
  switch (node_->type) {
    case ARBITREE_BOOLEAN: return JsonKind::boolean;
    case ARBITREE_INTEGER: return JsonKind::integer;
    case ARBITREE_UNSIGNED: return JsonKind::unsignedInteger;
    case ARBITREE_FLOATING: return JsonKind::floating;
    case ARBITREE_STRING: return JsonKind::string;
    case ARBITREE_ARRAY: return JsonKind::array;
    case ARBITREE_OBJECT: return JsonKind::object;
    default: return JsonKind::null;
  }
}

inline JsonObjectView JsonView::object() const { return JsonObjectView(is(ARBITREE_OBJECT) ? node_ : nullptr); }
inline JsonArrayView JsonView::array() const { return JsonArrayView(is(ARBITREE_ARRAY) ? node_ : nullptr); }

// The tree of one JSON text, read strictly: RFC 8259 only, in well-formed
// UTF-8 without NUL bytes and at most JSON_MAX_DEPTH levels deep; a key
// given twice keeps its last value at the place of the first.
class JsonDocument {
 public:
  JsonDocument();

  // Any top-level value when fragments are allowed, else only an object or
  // array. False with the reason in *error; the document is then empty.
  bool read(std::string_view text, bool allowFragments, std::string *error);
  // None before a reading succeeded.
  JsonView root() const { return JsonView(read_ ? arbitree_get_root(tree_.get()) : nullptr); }

 private:
  struct Release {
    void operator()(arbitree *tree) const;
  };
  // On the heap: nodes point at their tree, which must not move.
  std::unique_ptr<arbitree, Release> tree_;
  bool read_ = false;
};

// The name of a value's type in log lines ("array", "number", "boolean", ...).
const char *jsonTypeName(JsonView value);

// The ordinary text form of a value for log lines: text itself at the top
// level, quoted with backslash escapes inside arrays ("[a, b]") and
// dictionaries ("[\"k\": v]", "[:]" when empty); none is "<null>".
std::string describeJson(JsonView value, bool quoted = false);
// The same appended to *out, each member of every dictionary shown as the
// rule says: in its ordinary form, as the rule's text in *shown, or not at all.
enum class JsonMemberForm { ordinary, replaced, withheld };
using JsonMemberRule = JsonMemberForm (*)(const JsonMember &member, std::string *shown);
void describeJson(JsonView value, bool quoted, std::string *out, JsonMemberRule rule);
// A text quoted as those forms quote it: only the five characters that would
// make it ambiguous are escaped.
std::string describeJsonText(std::string_view text);
