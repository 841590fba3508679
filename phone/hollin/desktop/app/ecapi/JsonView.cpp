/*
 * Reads JSON text into a tree owned by a JsonDocument, and finds, counts and describes values in
 * that tree without copying it. Children form a linked list, so lookups and sizes walk from
 * sibling to sibling. Absent values pass through as null nodes: looking in an object that is not
 * there finds nothing. Views are usable once read has succeeded, because root() gives none until
 * then.
 */
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

#include <charconv>
#include <cstring>

namespace {

constexpr const char *unreadableReply = "The data couldn't be read because it isn't in the correct format.";

// Lengths are compared first, so a key may hold NUL bytes and "k" does not match "k\0". An empty
// key skips memcmp, which must not be given the null pointer an empty view may carry.
inline bool sameKey(const arbitree_node *member, std::string_view key) {
  size_t length;
  const char *tag = arbitree_get_tag_bytes(member, &length);
  return length == key.size() && (length == 0 || std::memcmp(tag, key.data(), length) == 0);
}

// Links are resolved through the node's tree; the loops here end when this gives null.
inline const arbitree_node *nextOf(const arbitree_node *n) { return arbitree_at(n->tree, n->next); }

// Walks the whole list at every call, so keep it out of loop conditions.
size_t countChildren(const arbitree_node *container) {
  size_t n = 0;
  for (const arbitree_node *c = container ? arbitree_at(container->tree, container->first) : nullptr; c;
       c = nextOf(c))
    n++;
  return n;
}

const arbitree_node *firstChild(const arbitree_node *container) {
  return container ? arbitree_at(container->tree, container->first) : nullptr;
}

}  // namespace


size_t JsonObjectView::size() const { return countChildren(object_); }

JsonView JsonObjectView::find(std::string_view key) const {
  for (const arbitree_node *m = firstChild(object_); m; m = nextOf(m))
    if (sameKey(m, key)) return JsonView(m);
  return JsonView();
}

// *cursor must be null or a place this function left for the same object. Null means the first
// member, both at the start and after the last member was found. A failed search leaves it
// unchanged.
JsonView JsonObjectView::find(std::string_view key, const arbitree_node **cursor) const {
  const arbitree_node *first = firstChild(object_);
  const arbitree_node *start = *cursor ? *cursor : first;
  for (const arbitree_node *m = start; m; m = nextOf(m))
    if (sameKey(m, key)) {
      *cursor = nextOf(m);
      return JsonView(m);
    }
  // Covers the members before start, so no member is compared twice; when start is the first
  // member, this loop ends at once.
  for (const arbitree_node *m = first; m && m != start; m = nextOf(m))
    if (sameKey(m, key)) {
      *cursor = nextOf(m);
      return JsonView(m);
    }
  return JsonView();
}

size_t JsonArrayView::size() const { return countChildren(array_); }

void JsonDocument::Release::operator()(arbitree *tree) const {
  // Comes before delete because it works on the tree structure that delete frees.
  arbitree_destroy(tree);
  delete tree;
}

// A reply of 100 kB makes a tree of about 400 kB: the first block takes
// the common ones whole.
JsonDocument::JsonDocument() : tree_(new arbitree) {
  // A failure is not reported here; read checks for a root and answers "out of memory".
  if (arbitree_init_dynamic(tree_.get(), 64 << 10) != ERROR_SUCCESS) arbitree_destroy(tree_.get());
}

bool JsonDocument::read(std::string_view text, bool allowFragments, std::string *error) {
  // Cleared first, so that a failed reading leaves root() empty even if an earlier one succeeded.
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
  // Tested after parsing, so malformed text gets its own message and a valid 7 gets this one. The
  // tree then holds the value, but read_ stays false and hides it.
  if (!allowFragments && type != ARBITREE_OBJECT && type != ARBITREE_ARRAY) {
    *error = "JSON text did not start with array or object and option to allow fragments not set.";
    return false;
  }
  read_ = true;
  return true;
}

// The value must be present, since kind() reads its node. The three number kinds share one name.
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

std::string describeJsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Other control characters, NUL included, go through as they are; the result is for log
      // lines, not JSON.
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void describeJson(JsonView value, bool quoted, std::string *out, JsonMemberRule rule) {
  // A missing value looks the same as a JSON null.
  if (!value) {
    out->append("<null>");
    return;
  }
  switch (value.kind()) {
    case JsonKind::null: out->append("<null>"); return;
    case JsonKind::boolean: out->append(*value.boolean() ? "true" : "false"); return;
    case JsonKind::integer: out->append(std::to_string(*value.integer())); return;
    case JsonKind::unsignedInteger: out->append(std::to_string(*value.unsignedInteger())); return;
    case JsonKind::floating: {
      char text[64];
      auto r = std::to_chars(text, text + sizeof text, *value.floating());
      out->append(text, r.ptr);
      return;
    }
    case JsonKind::string: out->append(quoted ? describeJsonText(*value.string()) : *value.string()); return;
    case JsonKind::array: {
      out->push_back('[');
      bool first = true;
      for (JsonView v : value.array()) {
        if (!first) out->append(", ");
        first = false;
        describeJson(v, true, out, rule);
      }
      out->push_back(']');
      return;
    }
    case JsonKind::object: {
      out->push_back('[');
      bool first = true;
      // Reused from member to member and not cleared, so a rule must assign its text rather than
      // append to it.
      std::string shown;
      for (const JsonMember &m : value.object()) {
        JsonMemberForm form = rule ? rule(m, &shown) : JsonMemberForm::ordinary;
        // Skipped before the comma is written, so withheld members leave no stray separator.
        if (form == JsonMemberForm::withheld) continue;
        if (!first) out->append(", ");
        first = false;
        out->append(describeJsonText(m.key)).append(": ");
        // The rule's text goes in unquoted and unescaped.
        if (form == JsonMemberForm::replaced) out->append(shown);
        else describeJson(m.value, true, out, rule);
      }
      // first is still true if no member was written, so a dictionary whose members are all
      // withheld also shows as "[:]".
      out->append(first ? ":]" : "]");
      return;
    }
  }
}

std::string describeJson(JsonView value, bool quoted) {
  std::string out;
  describeJson(value, quoted, &out, nullptr);
  return out;
}
