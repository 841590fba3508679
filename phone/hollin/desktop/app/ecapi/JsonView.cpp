#include "phone/hollin/desktop/app/ecapi/JsonView.h"

#include <cstring>

namespace {

constexpr const char *unreadableReply = "The data couldn't be read because it isn't in the correct format.";

bool sameKey(const arbitree_node *member, std::string_view key) {
  size_t length;
  const char *tag = arbitree_get_tag_bytes(member, &length);
  return length == key.size() && (length == 0 || std::memcmp(tag, key.data(), length) == 0);
}

size_t countChildren(const arbitree_node *container) {
  size_t n = 0;
  for (const arbitree_node *c = container ? arbitree_at(container->tree, container->first) : nullptr; c;
       c = arbitree_get_next_sibling(c))
    n++;
  return n;
}

const arbitree_node *firstChild(const arbitree_node *container) {
  return container ? arbitree_at(container->tree, container->first) : nullptr;
}

}  // namespace

JsonKind JsonView::kind() const {
  switch (arbitree_get_type(node_)) {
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

bool JsonView::is(int32_t type) const { return node_ && arbitree_get_type(node_) == type; }

std::optional<bool> JsonView::boolean() const {
  return is(ARBITREE_BOOLEAN) ? std::optional<bool>(arbitree_get_boolean(node_)) : std::nullopt;
}

std::optional<int64_t> JsonView::integer() const {
  return is(ARBITREE_INTEGER) ? std::optional<int64_t>(arbitree_get_integer(node_)) : std::nullopt;
}

std::optional<uint64_t> JsonView::unsignedInteger() const {
  return is(ARBITREE_UNSIGNED) ? std::optional<uint64_t>(arbitree_get_unsigned(node_)) : std::nullopt;
}

std::optional<double> JsonView::floating() const {
  return is(ARBITREE_FLOATING) ? std::optional<double>(arbitree_get_floating(node_)) : std::nullopt;
}

std::optional<std::string_view> JsonView::string() const {
  if (!is(ARBITREE_STRING)) return std::nullopt;
  size_t length;
  const char *text = arbitree_get_string_bytes(node_, &length);
  return std::string_view(text, length);
}

JsonObjectView JsonView::object() const {
  return JsonObjectView(is(ARBITREE_OBJECT) ? node_ : nullptr);
}

JsonArrayView JsonView::array() const {
  return JsonArrayView(is(ARBITREE_ARRAY) ? node_ : nullptr);
}

JsonMember jsonMemberAt(const arbitree_node *member) {
  size_t length;
  const char *tag = arbitree_get_tag_bytes(member, &length);
  return {std::string_view(tag, length), JsonView(member)};
}

JsonObjectView::Iterator JsonObjectView::begin() const { return Iterator(firstChild(object_)); }
size_t JsonObjectView::size() const { return countChildren(object_); }

JsonView JsonObjectView::find(std::string_view key) const {
  for (const arbitree_node *m = firstChild(object_); m; m = arbitree_get_next_sibling(m))
    if (sameKey(m, key)) return JsonView(m);
  return JsonView();
}

JsonView JsonObjectView::find(std::string_view key, const arbitree_node **cursor) const {
  const arbitree_node *first = firstChild(object_);
  const arbitree_node *start = *cursor ? *cursor : first;
  for (const arbitree_node *m = start; m; m = arbitree_get_next_sibling(m))
    if (sameKey(m, key)) {
      *cursor = arbitree_get_next_sibling(m);
      return JsonView(m);
    }
  for (const arbitree_node *m = first; m && m != start; m = arbitree_get_next_sibling(m))
    if (sameKey(m, key)) {
      *cursor = arbitree_get_next_sibling(m);
      return JsonView(m);
    }
  return JsonView();
}

JsonArrayView::Iterator JsonArrayView::begin() const { return Iterator(firstChild(array_)); }
size_t JsonArrayView::size() const { return countChildren(array_); }

void JsonDocument::Release::operator()(arbitree *tree) const {
  arbitree_destroy(tree);
  delete tree;
}

// A reply of 100 kB makes a tree of about 400 kB: the first block takes
// the common ones whole.
JsonDocument::JsonDocument() : tree_(new arbitree) {
  if (arbitree_init_dynamic(tree_.get(), 64 << 10) != ERROR_SUCCESS) arbitree_destroy(tree_.get());
}

bool JsonDocument::read(std::string_view text, bool allowFragments, std::string *error) {
  read_ = false;
  if (!arbitree_get_root(tree_.get())) {
    *error = "out of memory";
    return false;
  }
  json_failure failure;
  if (arbitree_from_json_length(tree_.get(), text.data(), text.size(), JSON_STRICT, &failure) != ERROR_SUCCESS) {
    switch (failure.kind) {
      case JSON_FAILURE_NUL: *error = std::string(unreadableReply) + " (NUL byte)"; break;
      case JSON_FAILURE_UTF8: *error = std::string(unreadableReply) + " (invalid UTF-8)"; break;
      case JSON_FAILURE_DEPTH: *error = "Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels"; break;
      case JSON_FAILURE_MEMORY: *error = "out of memory"; break;
      default: *error = unreadableReply; break;
    }
    return false;
  }
  int32_t type = arbitree_get_type(arbitree_get_root(tree_.get()));
  if (!allowFragments && type != ARBITREE_OBJECT && type != ARBITREE_ARRAY) {
    *error = "JSON text did not start with array or object and option to allow fragments not set.";
    return false;
  }
  read_ = true;
  return true;
}

const char *jsonTypeName(JsonView value) {
  switch (value.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return "boolean";
    case JsonKind::integer:
    case JsonKind::unsignedInteger:
    case JsonKind::floating: return "number";
    case JsonKind::string: return "string";
    case JsonKind::array: return "array";
    case JsonKind::object: return "dictionary";
  }
  return "value";
}
